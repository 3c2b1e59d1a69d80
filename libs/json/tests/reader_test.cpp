#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "errors/testing/matchers.hpp"
#include "json/write.hpp"

using errors::testing::Succeeded;

namespace {

using json::Reader;

// The compact JSON of the value read, or the failure's text.
std::string read_back(std::string_view text) {
    auto v = json::parse(text);
    return v ? json::to_string(*v) : v.error().text();
}

std::string skip_ignored(std::string_view text) {
    Reader r(text);
    auto s = r.skip_ignored_value();
    if (!s) return s.error().text();
    auto e = r.end();
    return e ? "ok" : e.error().text();
}

std::string skip_strict(std::string_view text) {
    Reader r(text);
    auto s = r.skip_value();
    if (!s) return s.error().text();
    auto e = r.end();
    return e ? "ok" : e.error().text();
}

std::string nested(int depth, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

struct Case {
    std::string in;
    std::string out;
};

TEST(Reader, ValuesReadBack) {
    const Case cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"false", "false"},
        {"0", "0"},
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"1E+2", "100.0"},
        {"2.50", "2.5"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"0.00001", "0.00001"},
        {"0.00000015", "1.5e-7"},
        {"1e16", "1e+16"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"0.1e1", "1.0"},
        {R"("a\/b")", R"("a/b")"},
        {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
        {R"("\u00e9\u20AC")", "\"\xc3\xa9\xe2\x82\xac\""},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {R"("\u0000")", R"("\u0000")"},
        {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"( { "x" : [ 1 , { } , [ ] ] } )", R"({"x":[1,{},[]]})"},
        {"\t\r\n[1]\n", "[1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back(c.in), c.out) << c.in;
}

TEST(Reader, SyntaxFailuresAndColumns) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"hello", "expected value at line 1 column 1"},
        {"]", "expected value at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"trUe", "expected ident at line 1 column 3"},
        {"[fals]", "expected ident at line 1 column 6"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("a\)", "EOF while parsing a string at line 1 column 3"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ea", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e309]", "number out of range at line 1 column 9"},
        {"NaN", "expected value at line 1 column 1"},
        {"[\n1,]", "trailing comma at line 2 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back(c.in), c.out) << c.in;
}

TEST(Reader, DepthLimit) {
    EXPECT_EQ(read_back(nested(127)).size(), 254u);
    EXPECT_EQ(read_back(nested(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(read_back("{\"a\":" + nested(127) + "}"),
              "recursion limit exceeded at line 1 column 132");
    EXPECT_EQ(skip_strict(nested(127)), "ok");
    EXPECT_EQ(skip_strict(nested(128)), "recursion limit exceeded at line 1 column 128");
    // The limit counts open levels only: siblings do not add up.
    std::string wide = "[" + nested(126) + "," + nested(126) + "]";
    EXPECT_EQ(skip_strict(wide), "ok");
}

TEST(Reader, IgnoredValuesReadLeniently) {
    const Case cases[] = {
        {R"({"a":[1,2,{"b":null}]})", "ok"},
        {"[1,]", "expected value at line 1 column 4"},
        {R"({"a":1,})", "key must be a string at line 1 column 8"},
        {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
        {"1e400", "ok"},
        {R"("\ud800")", "ok"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"-", "invalid number at line 1 column 1"},
        {"1.", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {nested(1000), "ok"},
        {nested(1000, "{\"a\":{}}"), "ok"},
        {nested(1000).substr(0, 1999), "EOF while parsing a list at line 1 column 1999"},
    };
    for (const auto& c : cases) EXPECT_EQ(skip_ignored(c.in), c.out) << c.in;
}

TEST(Reader, StringsWithoutEscapesAreBorrowed) {
    std::string text = R"({"a":"xyz","b\n":"q\"r","a":1})";
    Reader r(text);
    auto n = r.read_node();
    ASSERT_THAT(n, Succeeded());
    const auto& members = *n->as_object();
    ASSERT_EQ(members.size(), 3u);  // a node keeps repeated names
    EXPECT_TRUE(members[0].first.is_borrowed());
    EXPECT_EQ(members[0].first.view().data(), text.data() + 2);
    EXPECT_TRUE(members[0].second.as_string()->is_borrowed());
    EXPECT_EQ(members[0].second.as_string()->view(), "xyz");
    EXPECT_FALSE(members[1].first.is_borrowed());
    EXPECT_EQ(members[1].first.view(), "b\n");
    EXPECT_EQ(members[1].second.as_string()->view(), "q\"r");
    EXPECT_EQ(json::to_string(n->to_value()), R"({"a":1,"b\n":"q\"r"})");
}

TEST(Reader, InvalidTypeHerePlacesTheFailure) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"5", "invalid type: integer `5`, expected X at line 1 column 1"},
        {"-5", "invalid type: integer `-5`, expected X at line 1 column 2"},
        {"2.5e0", "invalid type: floating point `2.5`, expected X at line 1 column 5"},
        {"null", "invalid type: null, expected X at line 1 column 4"},
        {" true", "invalid type: boolean `true`, expected X at line 1 column 5"},
        {"false", "invalid type: boolean `false`, expected X at line 1 column 5"},
        {"  [1]", "invalid type: sequence, expected X at line 1 column 2"},
        {"{}", "invalid type: map, expected X at line 1 column 0"},
        {R"("a\u00e9\t")", "invalid type: string \"a\xc3\xa9\\t\", expected X at line 1 column 11"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        Reader r(c.in);
        EXPECT_EQ(r.invalid_type_here("X").text(), c.out) << c.in;
    }
    Reader r(R"("ok")");
    auto s = r.read_string_expecting("X");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->view(), "ok");
}

// A record reader built from the pieces, the way the header describes it: the positions of
// the failures that are not syntax failures.
TEST(Reader, RecordPieces) {
    auto read = [](std::string_view text) -> std::string {
        Reader r(text);
        if (r.peek_non_ws() != '{') return r.invalid_type_here("struct R").text();
        if (auto e = r.enter(); !e) return e.error().text();
        bool first = true, seen = false;
        for (;;) {
            auto key = r.next_key(first);
            if (!key) return key.error().text();
            if (!*key) break;
            if ((*key)->view() == "k") {
                if (seen) return r.close_and_error('}', json::duplicate_field("k")).text();
                seen = true;
                if (auto e = r.expect_colon(); !e) return e.error().text();
                auto s = r.read_string_expecting("a string");
                if (!s) return s.error().text();
            } else {
                if (auto e = r.expect_colon(); !e) return e.error().text();
                if (auto e = r.skip_ignored_value(); !e) return e.error().text();
            }
        }
        r.leave();
        if (!seen) return r.close_and_error('}', json::missing_field("k")).text();
        if (auto e = r.end_object(); !e) return e.error().text();
        if (auto e = r.end(); !e) return e.error().text();
        return "ok";
    };
    const Case cases[] = {
        {R"({"k":"v"})", "ok"},
        {R"({})", "missing field `k` at line 1 column 2"},
        {R"({ "x":1 } )", "missing field `k` at line 1 column 9"},
        {R"({"k":"v","k" :1})", "duplicate field `k` at line 1 column 13"},
        {R"({"k":7})", "invalid type: integer `7`, expected a string at line 1 column 6"},
        {R"({"k":[7]})", "invalid type: sequence, expected a string at line 1 column 5"},
        {R"({"k":"v"} {})", "trailing characters at line 1 column 11"},
        {R"({"k":"v",})", "trailing comma at line 1 column 10"},
        {"null", "invalid type: null, expected struct R at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
}

TEST(Describe, Forms) {
    EXPECT_EQ(json::quoted("abc"), R"("abc")");
    EXPECT_EQ(json::quoted("a\"b\\c'"), R"("a\"b\\c'")");
    EXPECT_EQ(json::quoted(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")");
    EXPECT_EQ(json::quoted("\x01\x1f\x7f"), R"("\u{1}\u{1f}\u{7f}")");
    EXPECT_EQ(json::quoted("\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf"),
              R"("\u{85}\u{a0}\u{200b}\u{feff}")");
    EXPECT_EQ(json::quoted("\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80"),
              "\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\"");
    EXPECT_EQ(json::quoted("\xff"), R"("\u{fffd}")");
    EXPECT_EQ(json::invalid_type(json::found_integer(std::int64_t{-5}), "u16"),
              "invalid type: integer `-5`, expected u16");
    EXPECT_EQ(json::invalid_value(json::found_integer(std::uint64_t{70000}), "u16"),
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(json::found_float(1e20), "floating point `1e+20`");
    EXPECT_EQ(json::found(json::Value("x")), R"(string "x")");
    EXPECT_EQ(json::invalid_length(3, json::elements_in_sequence(2)),
              "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(json::elements_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(json::unknown_variant("x", {"A", "B", "C"}),
              "unknown variant `x`, expected one of `A`, `B`, `C`");
    EXPECT_EQ(json::unknown_variant("x", {"A", "B"}), "unknown variant `x`, expected `A` or `B`");
    EXPECT_EQ(json::unknown_variant("x", {"A"}), "unknown variant `x`, expected `A`");
    EXPECT_EQ(json::unknown_variant("x", std::span<const std::string_view>()),
              "unknown variant `x`, there are no variants");
    EXPECT_EQ(json::missing_field("host"), "missing field `host`");
    EXPECT_EQ(json::duplicate_field("x"), "duplicate field `x`");
}

}  // namespace
