// fuzz-libs: tv_auth
// The DER reader under every message of the authentication layer: the header-only size must
// agree with the whole read on every prefix, elements must lie inside their input, integers
// must encode back to themselves, and a walk through nested elements must end cleanly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "auth/der.hpp"

namespace {

namespace der = auth::der;

void walk(der::View in, int depth) {
    auto e = der::read(in);
    if (!e) return;
    if (e->size > in.size() || e->content.data() < in.data() ||
        e->content.data() + e->content.size() > in.data() + e->size)
        std::abort();
    // The size from the header alone matches, and no prefix claims another size.
    auto whole = der::element_size(in);
    if (!whole || *whole != e->size) std::abort();
    for (std::size_t cut = 0; cut < e->size && cut < 8; ++cut) {
        auto part = der::element_size(in.first(cut));
        if (part && *part && **part != e->size) std::abort();
    }
    // What the writer makes of the element reads back to the same tag and content.
    const der::Bytes again = der::tlv(e->tag, e->content);
    auto back = der::read(again);
    if (!back || back->tag != e->tag || back->size != again.size() ||
        !std::equal(back->content.begin(), back->content.end(), e->content.begin(),
                    e->content.end()))
        std::abort();
    if (e->tag == der::INTEGER || e->tag == der::ENUMERATED) {
        if (auto v = der::to_integer(e->content)) {
            const der::Bytes enc = der::integer(*v);
            auto el = der::read(enc);
            auto r = el ? der::to_integer(el->content) : errors::Result<std::int64_t>(0);
            if (!el || el->tag != der::INTEGER || !r || *r != *v) std::abort();
        }
    }
    if ((e->tag & 0x20) && depth < 16) {
        der::View rest = e->content;
        while (!rest.empty()) {
            auto child = der::read(rest);
            if (!child) break;
            walk(rest.first(child->size), depth + 1);
            rest = rest.subspan(child->size);
        }
        // The reader the decoders use walks the same elements.
        der::Reader r(e->content);
        while (!r.empty() && r.any()) {
        }
        (void)r.finish();
        (void)der::unwrap_explicit(e->content, der::SEQUENCE);
        (void)der::explicit_octets(e->content);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> copy(data, data + size);
    walk(der::View(copy.data(), copy.size()), 0);
    return 0;
}
