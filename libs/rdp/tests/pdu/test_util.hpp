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

namespace rdp::test {

inline std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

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
