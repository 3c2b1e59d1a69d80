// KerberosTime both ways, and the readers' refusals of what a KDC must not send. The readers
// meet real KDC messages in the exchange tests.

#include <gtest/gtest.h>

#include "errors/testing/matchers.hpp"
#include "krb/messages.hpp"
#include "test_util.hpp"

using errors::testing::Succeeded;

namespace {

using namespace auth::krb;

TEST(KrbMessages, KerberosTime) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {{0, "19700101000000Z"},
                 {951782400, "20000229000000Z"},  // a leap day
                 {2147483647, "20380119031407Z"},
                 {4102444800, "21000101000000Z"},
                 {-1, "19691231235959Z"}};
    for (const auto& c : cases) {
        EXPECT_EQ(kerberos_time(c.seconds), c.text);
        EXPECT_EQ(*parse_kerberos_time(c.text), c.seconds) << c.text;
    }
    for (const char* bad : {"2000022900000Z", "20000229000000", "2000022900000aZ",
                            "20001329000000Z", "20000229250000Z", "20000229000000Z0"})
        EXPECT_FALSE(parse_kerberos_time(bad)) << bad;
}

TEST(KrbMessages, ReadersRefuseWhatIsNotTheirMessage) {
    using auth_test::hex;
    // An AP-REP where a KRB-ERROR is expected, trailing bytes, a wrong protocol version, and a
    // PrincipalName without components.
    const auto ap_rep = hex(
        "6f 1b 30 19 a0 03 02 01 05 a1 03 02 01 0f"
        "a2 0d 30 0b a0 03 02 01 12 a2 04 04 02 ab cd");
    ASSERT_TRUE(decode_ap_rep(ap_rep));
    EXPECT_EQ(decode_ap_rep(ap_rep)->etype, 18);
    EXPECT_FALSE(decode_krb_error(ap_rep));
    auto trailing = ap_rep;
    trailing.push_back(0);
    EXPECT_FALSE(decode_ap_rep(trailing));
    auto v4 = ap_rep;
    v4[8] = 4;
    EXPECT_FALSE(decode_ap_rep(v4));
    EXPECT_FALSE(decode_etype_info2(hex("30 00 00")));
    auto info = decode_etype_info2(hex("30 0c 30 0a a0 03 02 01 12 a1 03 1b 01 58"));
    ASSERT_THAT(info, Succeeded());
    ASSERT_EQ(info->size(), 1u);
    EXPECT_EQ((*info)[0].salt, "X");
    EXPECT_FALSE(decode_etype_info2(hex("30 0b 30 09 a0 03 02 01 12 a1 02 04 00")))
        << "a salt that is not a string";
}

}  // namespace
