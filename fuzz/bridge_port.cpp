// fuzz-libs: tv_bridge
// The port file's reader: trimming and the 16-bit port parser, checked against a plain
// reference on the trimmed text (optional "+", ASCII digits only, at most 65535).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.hpp"
#include "json/text.hpp"
#include "wire/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> copy(data, data + size);
    const std::string_view raw(copy.data(), copy.size());
    if (!wire::is_utf8(raw)) return 0;
    const std::string_view text = json::trim_white_space(raw);
    auto port = bridge::parse_port(text);

    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || value > 65535) {
            ok = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    ok = ok && value <= 65535;
    if (ok != port.has_value()) std::abort();
    if (ok && *port != value) std::abort();
    if (!port && port.error().one_line().empty()) std::abort();
    return 0;
}
