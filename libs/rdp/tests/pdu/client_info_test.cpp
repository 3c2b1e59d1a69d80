#include "rdp/pdu/client_info.hpp"

#include "errors/testing/matchers.hpp"
#include "rdp/pdu/finalization.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::Succeeded;

using namespace rdp::pdu;

TEST(ClientInfo, RoundTripWithUnicodeAndTimeZone) {
    ClientInfo info;
    info.flags = INFO_AUTOLOGON | INFO_UNICODE;
    info.domain = "EXAMPLE";
    info.user_name = "zoë";
    info.password = "pässwörd";
    info.address_family = ADDRESS_FAMILY_INET6;
    info.client_address = "2001:db8::7";
    info.client_dir = "C:\\Windows";
    info.time_zone.bias = -60;
    info.time_zone.standard_name = "CET";
    info.time_zone.daylight_date = SystemTime{0, 3, 0, 5, 2, 0, 0, 0};
    info.performance_flags = 0xF;
    const auto secret = encode_client_info(info);
    const std::vector<std::uint8_t> bytes(secret.view().begin(), secret.view().end());
    auto back = decode_client_info(bytes);
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(*back, info);
    rdp::test::expect_every_prefix_fails(bytes, decode_client_info);
}

TEST(ClientInfo, EmptyFieldsKeepTheirTerminators) {
    ClientInfo info;
    const auto secret = encode_client_info(info);
    const auto bytes = secret.view();
    // code page, flags, five lengths of 0, five NUL terminators, then the extended part.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 28),
              std::vector<std::uint8_t>(20, 0));
    // address family, 2 + 0, 2 + 0 (client dir), time zone 172, session, flags, cookie.
    EXPECT_EQ(bytes.size(), 28u + 2 + 2 + 2 + 2 + 2 + 172 + 4 + 4 + 2);
}

TEST(ClientInfo, SecurityHeader) {
    const std::vector<std::uint8_t> body{1, 2};
    auto with = with_security_header(SEC_INFO_PKT, body);
    EXPECT_EQ(with, rdp::test::hex("40 00 00 00 01 02"));
    auto back = strip_security_header(with, SEC_INFO_PKT, "x");
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(back->size(), 2u);
    EXPECT_THAT(strip_security_header(with, SEC_LICENSE_PKT, "x"), Failed());
}

TEST(Finalization, BodiesRoundTripAndTruncate) {
    auto s = encode_synchronize({1, 1002});
    EXPECT_EQ(s, rdp::test::hex("01 00 ea 03"));
    EXPECT_EQ(decode_synchronize(s)->target_user, 1002);
    rdp::test::expect_every_prefix_fails(s, decode_synchronize);
    auto c = encode_control({CTRLACTION_GRANTED_CONTROL, 1007, 0x3EA});
    EXPECT_EQ(c, rdp::test::hex("02 00 ef 03 ea 03 00 00"));
    EXPECT_EQ(decode_control(c)->action, CTRLACTION_GRANTED_CONTROL);
    rdp::test::expect_every_prefix_fails(c, decode_control);
    auto f = encode_font_list({});
    EXPECT_EQ(f, rdp::test::hex("00 00 00 00 03 00 32 00"));
    rdp::test::expect_every_prefix_fails(f, decode_font_list);
    auto m = encode_font_map({});
    EXPECT_EQ(m, rdp::test::hex("00 00 00 00 03 00 04 00"));
    rdp::test::expect_every_prefix_fails(m, decode_font_map);
    rdp::test::expect_every_prefix_fails(rdp::test::hex("01 00 00 00"), decode_set_error_info);
}
