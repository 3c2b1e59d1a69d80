/*
 * Turns hex text into bytes and bytes back into hex text: hex() reads digits of either case, skips
 * every other character and pairs the digits as they come, and to_hex() writes two digits per byte
 * from one of two digit tables.
 */
#include "wire/hex.hpp"

namespace wire {

std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // A digit waits in `hi` until its partner arrives, even past skipped characters, so "0 3"
        // gives 0x03; an odd last digit is still waiting when the loop ends and is dropped.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters) {
    static constexpr const char* DIGITS[] = {"0123456789abcdef", "0123456789ABCDEF"};
    // The comparison's bool is the index: false (0) picks lower case, true (1) upper.
    const char* digits = DIGITS[letters == HexCase::upper];
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string to_hex(std::string_view bytes, HexCase letters) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  letters);
}

}  // namespace wire
