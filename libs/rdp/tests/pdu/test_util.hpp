#pragma once
// Helpers of the PDU tests: hex vectors and the check that every cut-short PDU fails cleanly.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wire/hex.hpp"

namespace rdp::test {

using wire::hex;

// Every strict prefix of `pdu` must be refused by `decode` (and must not crash).
template <class F>
void expect_every_prefix_fails(const std::vector<std::uint8_t>& pdu, F decode) {
    for (std::size_t n = 0; n < pdu.size(); ++n) {
        std::vector<std::uint8_t> cut(pdu.begin(), pdu.begin() + n);
        auto r = decode(std::span<const std::uint8_t>(cut));
        EXPECT_FALSE(r.has_value()) << "prefix of " << n << " bytes was accepted";
    }
}

}  // namespace rdp::test
