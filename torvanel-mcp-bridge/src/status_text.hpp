#pragma once

#include <cstdint>
#include <string>

namespace bridge {

// "404 Not Found": the code in decimal, a space and the code's reason phrase, or
// "<unknown status code>" for a code without one. The reason phrase a server sends is not used.
std::string status_text(std::uint16_t code);

}  // namespace bridge
