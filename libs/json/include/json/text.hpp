#pragma once
// Text helpers shared by both programs around their line readers; the UTF-8 checks are
// libs/wire's (wire/utf8.hpp).

#include <string_view>

namespace json {

// `text` without the leading and trailing characters that have the Unicode White_Space
// property (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). U+FEFF (the byte-order mark) is not white space and stays.
// Bytes that are not well-formed UTF-8 are never white space, so they stop the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace json
