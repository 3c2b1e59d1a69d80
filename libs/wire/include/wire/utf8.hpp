#pragma once
// UTF-8, the text of every layer: the check of one character that everything else is built on,
// and the checks and repairs of whole texts. Well-formed means what the Unicode standard means:
// shortest forms only, no surrogates, nothing past U+10FFFF, no sequence cut short.
//
// The per-character functions are inline: the JSON reader runs them over every byte of every
// string it reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wire {

namespace detail {
// The number of bytes of the sequence a lead byte announces, and the range its first
// continuation byte must fall in (the later ones are always 0x80..0xBF); length 0 for a byte
// that begins no sequence. The ranges are what keeps out overlong forms, surrogates and code
// points past U+10FFFF.
struct Utf8Lead {
    std::size_t length;
    unsigned char lo, hi;
};
constexpr Utf8Lead utf8_lead(unsigned char b) noexcept {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}
}  // namespace detail

// The length (1 to 4) of the well-formed character at the start of `s`; 0 when `s` is empty or
// does not start with one.
inline std::size_t utf8_sequence_length(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const detail::Utf8Lead lead = detail::utf8_lead(b[0]);
    if (lead.length <= 1) return lead.length;
    if (s.size() < lead.length || b[1] < lead.lo || b[1] > lead.hi) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        if ((b[k] & 0xC0) != 0x80) return 0;
    }
    return lead.length;
}

// The code point of `seq`, one whole well-formed character (as utf8_sequence_length measured
// it); anything else gives an unspecified code point.
inline char32_t utf8_decode(std::string_view seq) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(seq.data());
    switch (seq.size()) {
        case 1: return s[0];
        case 2: return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
        case 3: return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        case 4:
            return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
                   (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        default: return 0xFFFD;
    }
}

// Appends the UTF-8 form of `cp`. A surrogate code point is written as the three bytes its
// number gives, which no check here accepts; callers that must stay well-formed never pass one.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

// The length of the longest prefix of `bytes` that is well-formed UTF-8 and ends on a
// character boundary; equal to bytes.size() exactly when is_utf8(bytes).
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes) noexcept;
bool is_utf8(std::span<const std::uint8_t> bytes) noexcept;

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD (the rule of the
// WHATWG encoding standard), so that the result is always well-formed. The log's and the JSON
// reader's escapers and RDP's UTF-16 fields replace each bad byte on its own instead (walking
// with utf8_sequence_length): their outputs are fixed texts that must not change.
std::string utf8_lossy(std::string_view bytes);

}  // namespace wire
