#include "auth/der.hpp"

#include <cstdio>
#include <string>

#include "errors/try.hpp"

namespace auth::der {

namespace {

std::string hex_byte(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

void put_length(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(std::uint8_t(n));
        return;
    }
    std::uint8_t octets[sizeof(std::size_t)];
    std::size_t count = 0;
    for (std::size_t v = n; v != 0; v >>= 8) octets[count++] = std::uint8_t(v);
    out.push_back(std::uint8_t(0x80 | count));
    while (count > 0) out.push_back(octets[--count]);
}

struct Header {
    std::uint8_t tag;
    std::size_t header_size;
    std::size_t content_size;
};

// The header, none while incomplete. Lengths beyond four octets are refused: nothing this
// library reads comes near 4 GiB, and refusing them keeps every sum below in range.
errors::Result<std::optional<Header>> read_header(View in) {
    if (in.size() < 2) return std::optional<Header>{};
    const std::uint8_t tag = in[0];
    if ((tag & 0x1f) == 0x1f) return errors::fail("unsupported DER tag " + hex_byte(tag));
    const std::uint8_t first = in[1];
    if (first < 0x80) return std::optional<Header>{Header{tag, 2, first}};
    const std::size_t count = first & 0x7f;
    if (count == 0) return errors::fail("indefinite DER length");
    if (count > 4) return errors::fail("DER length too large");
    if (in.size() < 2 + count) return std::optional<Header>{};
    std::size_t len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | in[2 + i];
    return std::optional<Header>{Header{tag, 2 + count, len}};
}

}  // namespace

std::size_t header_size(std::size_t n) {
    std::size_t size = 2;
    if (n >= 0x80)
        for (std::size_t v = n; v != 0; v >>= 8) ++size;
    return size;
}

std::uint8_t* put_header(std::uint8_t* out, std::uint8_t tag, std::size_t n) {
    Bytes header;
    header.reserve(2 + sizeof n);
    header.push_back(tag);
    put_length(header, n);
    for (std::uint8_t b : header) *out++ = b;
    return out;
}

void put(Bytes& out, std::uint8_t tag, View content) {
    out.push_back(tag);
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

Bytes tlv(std::uint8_t tag, View content) {
    Bytes out;
    out.reserve(content.size() + 6);
    put(out, tag, content);
    return out;
}

Bytes constructed(std::uint8_t tag, std::initializer_list<View> parts) {
    Bytes body;
    for (View p : parts) body.insert(body.end(), p.begin(), p.end());
    return tlv(tag, body);
}

Bytes integer(std::int64_t value) {
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = std::uint8_t(std::uint64_t(value) >> (8 * (7 - i)));
    int start = 0;
    // Drop leading octets that only repeat the sign.
    while (start < 7 && ((be[start] == 0x00 && (be[start + 1] & 0x80) == 0) ||
                         (be[start] == 0xff && (be[start + 1] & 0x80) != 0)))
        ++start;
    return tlv(INTEGER, View(be + start, be + 8));
}

Bytes octet_string(View content) { return tlv(OCTET_STRING, content); }

Bytes explicit_tag(unsigned n, View inner) { return tlv(context(n), inner); }

errors::Result<Element> read(View in) {
    auto header = TRY(read_header(in));
    if (!header) return errors::fail("truncated DER element");
    const Header h = *header;
    if (in.size() - h.header_size < h.content_size) return errors::fail("truncated DER element");
    return Element{h.tag, in.subspan(h.header_size, h.content_size),
                   h.header_size + h.content_size};
}

errors::Result<std::optional<std::size_t>> element_size(View in) {
    auto header = TRY(read_header(in));
    if (!header) return std::optional<std::size_t>{};
    return std::optional<std::size_t>{(header)->header_size + (header)->content_size};
}

errors::Result<Element> Reader::any() {
    auto e = read(rest_);
    if (!e) return e;
    rest_ = rest_.subspan(e->size);
    return e;
}

errors::Result<View> Reader::expect(std::uint8_t tag) {
    if (rest_.empty()) return errors::fail("missing DER element " + hex_byte(tag));
    auto e = TRY(read(rest_));
    if (e.tag != tag)
        return errors::fail("unexpected DER tag " + hex_byte(e.tag) + " (expected " +
                            hex_byte(tag) + ")");
    rest_ = rest_.subspan(e.size);
    return e.content;
}

errors::Result<std::optional<View>> Reader::optional(std::uint8_t tag) {
    if (rest_.empty() || rest_[0] != tag) return std::optional<View>{};
    auto v = TRY(expect(tag));
    return std::optional<View>{v};
}

errors::Result<void> Reader::finish() const {
    if (!rest_.empty()) return errors::fail("unexpected DER element " + hex_byte(rest_[0]));
    return {};
}

errors::Result<std::int64_t> to_integer(View content) {
    if (content.empty()) return errors::fail("empty DER INTEGER");
    if (content.size() > 8) return errors::fail("DER INTEGER too large");
    std::uint64_t v = (content[0] & 0x80) ? ~std::uint64_t(0) : 0;
    for (std::uint8_t b : content) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
}

errors::Result<View> unwrap_explicit(View explicit_content, std::uint8_t tag) {
    Reader r(explicit_content);
    auto inner = r.expect(tag);
    if (!inner) return inner;
    TRY(r.finish());
    return inner;
}

errors::Result<Bytes> explicit_octets(View explicit_content) {
    auto v = TRY(unwrap_explicit(explicit_content, OCTET_STRING));
    return Bytes(v.begin(), v.end());
}

}  // namespace auth::der
