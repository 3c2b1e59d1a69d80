#pragma once
// Text helpers shared by both programs around their line readers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace json {

// `text` without the leading and trailing characters that have the Unicode White_Space
// property (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). U+FEFF (the byte-order mark) is not white space and stays.
// Bytes that are not well-formed UTF-8 are never white space, so they stop the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// The length of the longest prefix of `bytes` that is well-formed UTF-8 and ends on a
// character boundary; equal to bytes.size() exactly when is_valid_utf8(bytes).
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

}  // namespace json
