#include "json/write.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using json::Array;
using json::Object;
using json::Value;

TEST(FormatDouble, Forms) {
    const struct {
        double d;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {10.0, "10.0"},
        {100.0, "100.0"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.0000099999, "9.9999e-6"},
        {1e-6, "1e-6"},
        {0.00000015, "1.5e-7"},
        {1e16, "1e+16"},
        {1e20, "1e+20"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345.6, "123456789012345.6"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {-1.8446744073709552e19, "-1.8446744073709552e+19"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_double(c.d), c.text) << c.text;
}

TEST(FormatDouble, ReadsBackToTheSameValue) {
    // A spread of magnitudes across both layouts and the boundaries between them.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double d;
        std::uint64_t bits = state;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string s = json::format_double(d);
        double back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << s;
        ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
    }
}

TEST(Writer, Scalars) {
    EXPECT_EQ(json::to_string(Value()), "null");
    EXPECT_EQ(json::to_string(Value(true)), "true");
    EXPECT_EQ(json::to_string(Value(false)), "false");
    EXPECT_EQ(json::to_string(Value(0)), "0");
    EXPECT_EQ(json::to_string(Value(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
    EXPECT_EQ(json::to_string(Value(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(json::to_string(Value(1.0)), "1.0");
    EXPECT_EQ(json::to_string(Value(-0.0)), "-0.0");
    EXPECT_EQ(json::to_string(Value(std::nan(""))), "null");
}

TEST(Writer, IntegersAreNormalisedBySign) {
    EXPECT_EQ(Value(5).kind(), json::Kind::unsigned_integer);
    EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
    EXPECT_EQ(Value(-5).kind(), json::Kind::signed_integer);
    EXPECT_NE(Value(1), Value(1.0));
}

TEST(Writer, StringEscapes) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/\x7f", "\"/\x7f\""},
        {"\xc3\xa9\xe2\x80\x94", "\"\xc3\xa9\xe2\x80\x94\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_string(Value(c.in)), c.out);
}

TEST(Writer, ObjectsInByteOrderOfNames) {
    Object o;
    o["b"] = 1;
    o["a"] = Array{Value(), Value(true), Value("x")};
    o["ab"] = Object{};
    o["\xc3\xa9"] = 2;  // above every ASCII name
    o["B"] = 3;
    o[""] = 4;
    EXPECT_EQ(json::to_string(Value(o)),
              "{\"\":4,\"B\":3,\"a\":[null,true,\"x\"],\"ab\":{},\"b\":1,\"\xc3\xa9\":2}");
    o["b"] = "replaced";
    EXPECT_EQ(json::to_string(*Value(o).find("b")), "\"replaced\"");
    EXPECT_EQ(json::to_string(Value(Array{})), "[]");
}

}  // namespace
