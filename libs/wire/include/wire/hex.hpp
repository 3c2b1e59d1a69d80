#pragma once
// Hex text and bytes, for the tests' vectors (written the way the protocol documents print
// them) and for comparing what a test saw.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// The bytes of hex text such as "0c 86 8a" or "0C868A": every pair of hex digits is a byte,
// whatever is no hex digit (spaces, line breaks) is skipped, and a last digit without its
// partner is ignored.
std::vector<std::uint8_t> hex(std::string_view text);

enum class HexCase { lower, upper };

// Two hex digits a byte, nothing between them.
std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);
std::string to_hex(std::string_view bytes, HexCase letters = HexCase::lower);

}  // namespace wire
