#include "json/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrimWhiteSpace, BothEnds) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\f x \t", "x"},
        {"a b", "a b"},
        {"\xc2\x85\xc2\xa0x\xe3\x80\x80", "x"},                      // U+0085, U+00A0, U+3000
        {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+2000, U+200A, U+2028/9
        {"\xe1\x9a\x80x\xe2\x80\xaf\xe2\x81\x9f", "x"},              // U+1680, U+202F, U+205F
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // U+FEFF stays
        {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},                          // U+200B is no white space
        {"\x85x\xa0", "\x85x\xa0"},                                  // bare continuation bytes
        {" \xc2", "\xc2"},                                           // truncated sequence stays
    };
    for (const auto& c : cases) EXPECT_EQ(json::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
