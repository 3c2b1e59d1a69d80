/*
 * Tests the UTF-8 checks. The well-formed prefix and both is_utf8 overloads run over one table of
 * good and broken inputs. Single characters at every boundary of the byte ranges are measured,
 * decoded and encoded back. utf8_lossy's grouping of broken sequences is checked against expected
 * texts.
 */
#include "wire/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, WellFormedPrefix) {
    // `prefix` is the length of the longest well-formed prefix; the text is UTF-8 exactly when
    // that is all of it.
    const struct {
        const char* name;
        std::string in;
        // Where the first bad byte lies; for "a\xc0\xaf" it is 1, because C0 begins no sequence.
        std::size_t prefix;
    } cases[] = {
        {"empty", "", 0},
        {"ASCII", "abc", 3},
        {"two bytes", "\xc3\xa9", 2},
        {"three bytes", "\xe2\x82\xac", 3},
        {"four bytes", "\xf0\x9f\x98\x80", 4},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4},
        {"every length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", 13},
        {"past U+10FFFF", "a\xf4\x90\x80\x80", 1},
        {"overlong two bytes", "a\xc0\xaf", 1},
        {"overlong two bytes, C1 lead", "\xc1\xbf", 0},
        {"overlong three bytes", "\xe0\x80\xaf", 0},
        {"overlong three bytes, last", "\xe0\x9f\xbf", 0},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0},
        {"high surrogate", "\xed\xa0\x80", 0},
        {"low surrogate", "\xed\xbf\xbf", 0},
        {"Latin-1", "\xe9", 0},
        {"cut short, two", "\xc3", 0},
        {"cut short, three", "ab\xe2\x82", 2},
        {"continuation first", "\x80", 0},
        {"five bytes", "\xf8\x88\x80\x80\x80", 0},
        {"no continuation", "\xc3\x28", 0},
        {"FF", "\xff", 0},
        {"NUL is a character", std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::valid_utf8_prefix(c.in), c.prefix) << c.name;
        EXPECT_EQ(wire::is_utf8(c.in), c.prefix == c.in.size()) << c.name;
        // The span overload sees the same bytes, so it must give the same answer as the
        // string_view one.
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(wire::is_utf8(bytes), c.prefix == c.in.size()) << c.name;
    }
}

TEST(Utf8, OneCharacterAndBack) {
    // Each character stands at an edge: the first and last of each length and the code points on
    // either side of the surrogates.
    const struct {
        std::string bytes;
        char32_t code_point;
    } cases[] = {
        {"A", U'A'},
        {"\x7f", 0x7F},
        {"\xc2\x80", 0x80},
        {"\xdf\xbf", 0x7FF},
        {"\xe0\xa0\x80", 0x800},
        {"\xed\x9f\xbf", 0xD7FF},
        {"\xee\x80\x80", 0xE000},
        {"\xef\xbf\xbf", 0xFFFF},
        {"\xf0\x90\x80\x80", 0x10000},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF},
    };
    for (const auto& c : cases) {
        // A character followed by more text is measured alone.
        EXPECT_EQ(wire::utf8_sequence_length(c.bytes + "\xc3\xa9"), c.bytes.size()) << c.bytes;
        EXPECT_EQ(wire::utf8_decode(c.bytes), c.code_point) << c.bytes;
        std::string out;
        wire::append_utf8(out, c.code_point);
        // Encoding the decoded code point must give back the same bytes, so decoding and
        // append_utf8 undo each other on these characters.
        EXPECT_EQ(out, c.bytes);
    }
    // Empty input measures 0, the same as a byte that begins no sequence.
    EXPECT_EQ(wire::utf8_sequence_length(""), 0u);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    // Unlike per-byte replacement, a sequence cut short, such as "\xE2\x80", gives one U+FFFD.
    // Overlong, surrogate and too-large forms give one per byte, because their second byte already
    // falls outside the lead's first-continuation range.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\x80\xBF", R + R},  // lone continuation bytes, one each
        {"\xC0\xAF", R + R},  // overlong lead bytes start nothing
        {"\xE2\x80", R},      // truncated at the end: one for the whole
        {"\xE2\x80"
         "A",
         R + "A"},                            // the breaking byte is read again
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {"\xF0\x9F\x98", R},                  // truncated four-byte form
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {"\xF5\xFE", R + R},
        {"\xC3\xC3\xA9", R + "\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(wire::utf8_lossy(in), out) << in;
}

}  // namespace
