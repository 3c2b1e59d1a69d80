/*
 * Checks the DER helpers that the CredSSP codecs build on: the shortest two's-complement form for
 * integers, short and long length forms, refusal of bad headers, and element_size, which answers
 * "need more" until the whole header has arrived. It also walks der::Reader through required and
 * optional context tags, and checks the limits of integer decoding.
 */
#include <gtest/gtest.h>

#include "auth/der.hpp"
#include "errors/testing/matchers.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::FailedWith;
using errors::testing::Succeeded;
using errors::testing::SucceededWith;
using testing::_;
using testing::Optional;

using namespace auth;
using auth_test::hex;

TEST(Der, IntegersUseTheShortestTwosComplementForm) {
    struct Case {
        std::int64_t value;
        const char* der;
    };
    // 128 needs a leading 00 byte to keep the sign bit clear, while -129 needs ff 7f, because 7f
    // alone would read as positive.
    const Case cases[] = {
        {0, "02 01 00"},
        {127, "02 01 7f"},
        {128, "02 02 00 80"},
        {256, "02 02 01 00"},
        {-1, "02 01 ff"},
        {-128, "02 01 80"},
        {-129, "02 02 ff 7f"},
        {6, "02 01 06"},
        {std::int64_t(std::int32_t(0xC000006D)), "02 04 c0 00 00 6d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(der::integer(c.value), hex(c.der)) << c.value;
        const auto enc = hex(c.der);
        auto e = der::read(enc);
        ASSERT_THAT(e, Succeeded());
        auto v = der::to_integer(e->content);
        ASSERT_THAT(v, Succeeded());
        EXPECT_EQ(*v, c.value);
    }
}

TEST(Der, LengthsInShortAndLongForm) {
    // Up to 127 the length fits in one byte; 128 becomes 81 80; 65536 needs 83 01 00 00, a
    // five-byte header, which is why a five-byte prefix is enough for element_size.
    for (std::size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
        std::vector<std::uint8_t> content(n, 0x5a);
        auto enc = der::octet_string(content);
        auto e = der::read(enc);
        ASSERT_THAT(e, Succeeded()) << n;
        EXPECT_EQ(e->tag, der::OCTET_STRING);
        EXPECT_EQ(e->content.size(), n);
        EXPECT_EQ(e->size, enc.size());
        auto size = der::element_size(std::span(enc).first(std::min<std::size_t>(enc.size(), 5)));
        EXPECT_THAT(size, SucceededWith(Optional(enc.size())));
    }
    // 200 is over 127, so the header is 04 81 c8, three bytes, giving 203 bytes in all.
    EXPECT_EQ(der::octet_string(std::vector<std::uint8_t>(200)).size(), 203u);  // 04 81 c8
}

TEST(Der, BadHeadersAreRefused) {
    struct Case {
        const char* bytes;
        const char* error;
    };
    // 80 asks for an indefinite length; 85 announces five length bytes; 1f is the high-tag-number
    // form; 04 05 promises five content bytes but only two follow.
    const Case cases[] = {
        {"04 80 00 00", "indefinite DER length"}, {"04 85 00 00 00 00 01", "DER length too large"},
        {"1f 01 00", "unsupported DER tag 0x1f"}, {"04 05 01 02", "truncated DER element"},
        {"04", "truncated DER element"},          {"04 82 01", "truncated DER element"},
    };
    for (const auto& c : cases) {
        const auto enc = hex(c.bytes);
        auto e = der::read(enc);
        EXPECT_THAT(e, FailedWith(c.error)) << c.bytes;
    }
}

TEST(Der, ElementSizeWaitsForTheWholeHeader) {
    // The header 30 82 01 lacks its second length byte, so the result succeeds but is empty; with
    // 00 added the size is 4 + 0x100 = 0x104.
    auto none = der::element_size(hex("30 82 01"));
    EXPECT_THAT(none, SucceededWith(std::optional<std::size_t>()));
    EXPECT_THAT(der::element_size(hex("30 82 01 00")), SucceededWith(Optional(0x104u)));
    EXPECT_THAT(der::element_size(hex("30 80")), Failed());
}

TEST(Der, ReaderWalksOptionalAndRequiredElements) {
    auto seq = der::constructed(der::SEQUENCE,
                                {der::explicit_tag(0, der::integer(6)),
                                 der::explicit_tag(2, der::octet_string(hex("01 02")))});
    auto outer = der::read(seq);
    ASSERT_THAT(outer, Succeeded());
    der::Reader r(outer->content);
    auto v = r.expect(der::context(0));
    ASSERT_THAT(v, Succeeded());
    // An absent optional tag yields an empty result and consumes nothing, so the element tagged
    // [2] can still be read next.
    auto one = r.optional(der::context(1));
    ASSERT_THAT(one, Succeeded());
    EXPECT_FALSE(one->has_value());
    auto two = r.optional(der::context(2));
    ASSERT_THAT(two, SucceededWith(Optional(_)));
    auto inner = der::unwrap_explicit(**two, der::OCTET_STRING);
    ASSERT_THAT(inner, Succeeded());
    EXPECT_EQ(std::vector<std::uint8_t>(inner->begin(), inner->end()), hex("01 02"));
    // finish succeeds only once every element has been consumed, and expect fails once the reader
    // is at its end.
    EXPECT_TRUE(r.finish());
    EXPECT_FALSE(r.expect(der::context(3)));

    der::Reader wrong(outer->content);
    auto e = wrong.expect(der::context(1));
    EXPECT_THAT(e, FailedWith("unexpected DER tag 0xa0 (expected 0xa1)"));
}

TEST(Der, IntegerLimits) {
    EXPECT_FALSE(der::to_integer({}));
    // An empty content fails, and so do nine bytes, which exceed 64 bits; seven f's after 7f is
    // the largest value that still fits.
    EXPECT_FALSE(der::to_integer(hex("01 00 00 00 00 00 00 00 00")));
    auto big = der::to_integer(hex("7f ff ff ff ff ff ff ff"));
    ASSERT_THAT(big, Succeeded());
    EXPECT_EQ(*big, INT64_MAX);
}
