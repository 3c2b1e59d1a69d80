/*
 * Tests hex text parsing over separators, letter case and odd digit counts, and hex writing in
 * both cases with a round trip.
 */
#include "wire/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, TextToBytes) {
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"0c868a", {0x0c, 0x86, 0x8a}},
        {"0C 86 8A", {0x0c, 0x86, 0x8a}},
        {"03 00\n\t00 0b", {0x03, 0x00, 0x00, 0x0b}},
        {"0 3", {0x03}},  // a pair may be split
        {"f", {}},        // half a byte is none
        {"abc", {0xab}},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::hex(c.text), c.bytes) << c.text;
}

TEST(Hex, BytesToText) {
    const Bytes bytes = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(wire::to_hex(bytes), "000fa0ff");
    EXPECT_EQ(wire::to_hex(bytes, wire::HexCase::upper), "000FA0FF");
    // The string_view form reads every byte, an embedded NUL included, so "pw\0" gives three
    // bytes.
    EXPECT_EQ(wire::to_hex(std::string("pw\0", 3)), "707700");
    // Lower-case output reads back to the same bytes.
    EXPECT_EQ(wire::hex(wire::to_hex(bytes)), bytes);
}

}  // namespace
