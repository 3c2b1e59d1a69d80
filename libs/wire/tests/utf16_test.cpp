/*
 * Tests both directions of the UTF-16 conversion. Each UTF-16 case runs through the strict, lossy,
 * little-endian-bytes and WTF-8 forms at once. Each UTF-8 case runs through the lossy conversion
 * and through write_utf16le into a buffer of the largest size its contract asks for.
 */
#include "wire/utf16.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/utf8.hpp"

namespace {

const std::string R = "\xef\xbf\xbd";  // U+FFFD

// Builds the UTF-16LE bytes of `units`, low byte first, the layout utf8_from_utf16le_lossy reads
// and write_utf16le writes.
std::vector<std::uint8_t> le_bytes(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

TEST(Utf16, ToUtf8StrictlyLossilyOrKeepingLoneSurrogates) {
    // The UTF-8 bytes as the Unicode standard's tables give them.
    const struct {
        const char* name;
        std::u16string units;
        // None where the strict form must refuse, which happens exactly in the cases with a lone
        // surrogate.
        std::optional<std::string> utf8;
        std::string lossy;
        // Each lone surrogate kept as its three-byte form, so that is_utf8 rejects it later.
        std::string wtf8;
    } cases[] = {
        {"empty", u"", "", "", ""},
        {"ASCII", u"warn", "warn", "warn", "warn"},
        {"two bytes", u"\u00e9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"last of two bytes", u"\u07ff", "\xdf\xbf", "\xdf\xbf", "\xdf\xbf"},
        {"three bytes", u"\u20ac", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"last before the surrogates", u"\ud7ff", "\xed\x9f\xbf", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"a pair", std::u16string{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80",
         "\xf0\x9f\x98\x80"},
        {"the last pair", std::u16string{0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf",
         "\xf4\x8f\xbf\xbf"},
        {"last of the plane", u"\uffff", "\xef\xbf\xbf", "\xef\xbf\xbf", "\xef\xbf\xbf"},
        {"NUL", std::u16string(1, u'\0'), std::string(1, '\0'), std::string(1, '\0'),
         std::string(1, '\0')},
        {"lone high", std::u16string{u'a', 0xD800}, std::nullopt, "a" + R, "a\xed\xa0\x80"},
        {"lone low", std::u16string{0xDC00, u'b'}, std::nullopt, R + "b",
         "\xed\xb0\x80"
         "b"},
        {"pair reversed", std::u16string{0xDE00, 0xD83D}, std::nullopt, R + R,
         "\xed\xb8\x80\xed\xa0\xbd"},
        {"high before high", std::u16string{0xD800, 0xD83D, 0xDE00}, std::nullopt,
         R + "\xf0\x9f\x98\x80", "\xed\xa0\x80\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::utf8_from_utf16(c.units), c.utf8) << c.name;
        EXPECT_EQ(wire::utf8_from_utf16_lossy(c.units), c.lossy) << c.name;
        // The byte form must agree with the lossy form on every case, lone surrogates included.
        EXPECT_EQ(wire::utf8_from_utf16le_lossy(le_bytes(c.units)), c.lossy) << c.name;
        EXPECT_EQ(wire::wtf8_from_utf16(c.units), c.wtf8) << c.name;
        // What the strict form refuses must fail any UTF-8 check later.
        EXPECT_EQ(wire::is_utf8(c.wtf8), c.utf8.has_value()) << c.name;
    }
}

TEST(Utf16, LittleEndianBytesIgnoreALastOddByte) {
    // The fifth byte has no partner, so two units are read and 'x' never appears.
    const std::vector<std::uint8_t> bytes = {'h', 0, 'i', 0, 'x'};
    EXPECT_EQ(wire::utf8_from_utf16le_lossy(bytes), "hi");
}

TEST(Utf16, FromUtf8StrictlyOrLossily) {
    // Lossily, each byte that belongs to no well-formed character is one U+FFFD; strictly, the
    // text is refused.
    const struct {
        const char* name;
        std::string utf8;
        std::u16string lossy;
        // Whether write_utf16le accepts the text; where it does, its bytes must equal the lossy
        // result in little-endian order.
        bool well_formed;
    } cases[] = {
        {"empty", "", u"", true},
        {"ASCII", "user", u"user", true},
        {"every length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         std::u16string{0xE9, 0x20AC, 0xD83D, 0xDE00}, true},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", std::u16string{0xDBFF, 0xDFFF}, true},
        {"Latin-1", "caf\xe9", u"caf\ufffd", false},
        {"cut short", "a\xe2\x82", u"a\ufffd\ufffd", false},
        {"overlong", "\xc0\xaf", u"\ufffd\ufffd", false},
        {"surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd", false},
        {"good after bad", "\xff\xc3\xa9", u"\ufffd\u00e9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::utf16_from_utf8_lossy(c.utf8), c.lossy) << c.name;
        // The buffer has the 2 * size bytes that write_utf16le asks for. It is filled with 0xAA,
        // and after resizing only the n bytes written are compared.
        std::vector<std::uint8_t> out(2 * c.utf8.size(), 0xAA);
        const auto n = wire::write_utf16le(c.utf8, out);
        ASSERT_EQ(n.has_value(), c.well_formed) << c.name;
        // A refused text gives no count, so nothing written before the refusal is checked.
        if (!n) continue;
        out.resize(*n);
        EXPECT_EQ(out, le_bytes(c.lossy)) << c.name;
    }
}

}  // namespace
