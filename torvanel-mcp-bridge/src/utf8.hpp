#pragma once

#include <string>
#include <string_view>

namespace bridge {

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD (the rule of the
// WHATWG encoding standard), so that the result is always valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace bridge
