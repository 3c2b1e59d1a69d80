#pragma once
// Small helpers shared by the library's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/hex.hpp"

namespace auth_test {

// "0c 86 8a" or "0c868a" to bytes.
using wire::hex;

template <class C>
std::vector<std::uint8_t> bytes(const C& c) {
    return std::vector<std::uint8_t>(std::begin(c), std::end(c));
}

inline std::vector<std::uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace auth_test
