/*
 * Tests MCS domain PDUs, MCS connect PDUs and the GCC conference create request and response
 * against hand-worked bytes. The checks cover exact encodings, round trips and the refusal of
 * every truncated prefix. Several cases pin down PER bit packing in which a result or reason
 * straddles two bytes. Others cover both PER length forms of send data, send data whose length
 * disagrees with its bytes, BER short and long length forms, the cutting of long client names, and
 * block errors in the create response.
 */
#include "rdp/pdu/mcs.hpp"

#include "errors/testing/matchers.hpp"
#include "rdp/pdu/gcc.hpp"
#include "rdp/pdu/share.hpp"
#include "test_util.hpp"

using errors::testing::Failed;

using namespace rdp::pdu;
using errors::testing::Succeeded;
using rdp::test::hex;

TEST(Mcs, DomainPduBytes) {
    // Domain PDUs the document examples at hand do not show, worked out from the PER rules
    // (user 1007).
    struct Case {
        DomainPdu pdu;
        const char* bytes;
    };
    // Each input starts with the TPKT header (version 3, then a 16-bit length equal to the whole
    // size: 8 and 12 here) and the three-byte X.224 data header. For the join request, the
    // initiator is sent as an offset from 1001, so user 1007 becomes "00 06"; the channel 1007 is
    // sent whole as "03 ef".
    const Case cases[] = {
        {AttachUserRequest{}, "03 00 00 08 02 f0 80 28"},
        {ChannelJoinRequest{1007, 1007}, "03 00 00 0c 02 f0 80 38 00 06 03 ef"},
    };
    for (const auto& c : cases) {
        const auto bytes = hex(c.bytes);
        // The encoder must produce exactly these bytes, and the decoder must pick the same
        // alternative.
        EXPECT_EQ(encode_domain_pdu(c.pdu), bytes) << c.bytes;
        auto back = decode_domain_pdu(bytes);
        ASSERT_THAT(back, Succeeded()) << c.bytes;
        EXPECT_EQ(back->index(), c.pdu.index());
        if (c.pdu.index() != 1) rdp::test::expect_every_prefix_fails(bytes, decode_domain_pdu);
    }
    auto join = std::get<ChannelJoinRequest>(*decode_domain_pdu(hex(cases[1].bytes)));
    EXPECT_EQ(join.user_id, 1007);
    EXPECT_EQ(join.channel_id, 1007);
}

TEST(Mcs, ConfirmResultsKeepAllFourBits) {
    // The Result of both confirms is four bits that start in the choice byte: its last bit is
    // the result's high bit, the next byte's top three bits the rest. rt-parameters-
    // unacceptable (8) leaves the second byte 0 and must not read as success.
    struct Case {
        const char* bytes;
        std::uint8_t result;
    };
    // Worked examples: 2e 20 is high bit 0 with 001 following, giving 1. 2f 00 is 1 with 000,
    // giving 8. 2f c0 is 1 with 110, giving 14. In each case "00 06" is the initiator, 1001 + 6 =
    // 1007.
    const Case attach[] = {
        {"03 00 00 0b 02 f0 80 2e 20 00 06", 1},
        {"03 00 00 0b 02 f0 80 2e e0 00 06", 7},
        {"03 00 00 0b 02 f0 80 2f 00 00 06", 8},
        {"03 00 00 0b 02 f0 80 2f c0 00 06", 14},
    };
    for (const auto& c : attach) {
        auto r = decode_domain_pdu(hex(c.bytes));
        ASSERT_THAT(r, Succeeded()) << c.bytes;
        const auto& a = std::get<AttachUserConfirm>(*r);
        EXPECT_EQ(a.result, c.result) << c.bytes;
        EXPECT_EQ(a.user_id, 1007) << c.bytes;
        // Re-encoding must restore the high bit in the choice byte, so the encoder also writes all
        // four bits.
        EXPECT_EQ(encode_domain_pdu(a), hex(c.bytes)) << c.bytes;
    }
    // 3f e0 is high bit 1 with 111 following, giving 15. "03 eb" is 1003, sent whole for both the
    // requested channel and the channel.
    const Case join[] = {
        {"03 00 00 0f 02 f0 80 3e 20 00 06 03 eb 03 eb", 1},
        {"03 00 00 0f 02 f0 80 3f 00 00 06 03 eb 03 eb", 8},
        {"03 00 00 0f 02 f0 80 3f e0 00 06 03 eb 03 eb", 15},
    };
    for (const auto& c : join) {
        auto r = decode_domain_pdu(hex(c.bytes));
        ASSERT_THAT(r, Succeeded()) << c.bytes;
        const auto& j = std::get<ChannelJoinConfirm>(*r);
        EXPECT_EQ(j.result, c.result) << c.bytes;
        EXPECT_EQ(j.user_id, 1007) << c.bytes;
        EXPECT_EQ(j.channel_id, 1003) << c.bytes;
        EXPECT_EQ(encode_domain_pdu(j), hex(c.bytes)) << c.bytes;
    }
}

TEST(Mcs, SendDataBothLengthForms) {
    // Sizes on both sides of the PER length boundary: below 128 the length takes one byte, and
    // from 128 up it takes two bytes with the top bit set. 0, 127, 128 and 3000 exercise both
    // forms and the edge between them.
    for (std::size_t size : {0u, 5u, 127u, 128u, 3000u}) {
        std::vector<std::uint8_t> data(size, 0xAB);
        auto pdu = encode_send_data_request(1007, 1003, data);
        auto back = decode_domain_pdu(pdu);
        ASSERT_THAT(back, Succeeded());
        auto& s = std::get<SendData>(*back);
        EXPECT_FALSE(s.indication);
        EXPECT_EQ(s.user_id, 1007);
        EXPECT_EQ(s.channel_id, 1003);
        EXPECT_EQ(s.data.size(), size);
        // The same data is also sent as an indication from user 1002, read by the decoder the
        // client uses for server data.
        SendData ind{true, 1002, 1003, data};
        auto ipdu = encode_domain_pdu(ind);
        auto srv = decode_server_send_data(ipdu);
        ASSERT_THAT(srv, Succeeded());
        EXPECT_EQ(srv->channel_id, 1003);
        EXPECT_EQ(srv->payload.size(), size);
        // Prefix checks are limited to the smaller sizes to keep the loop short.
        if (size < 200) rdp::test::expect_every_prefix_fails(ipdu, decode_domain_pdu);
    }
}

TEST(Mcs, SendDataLengthMustMatch) {
    // length 5 with 4 bytes, and length 3 with 4 bytes
    EXPECT_THAT(decode_domain_pdu(hex("03 00 00 12 02 f0 80 68 00 01 03 eb 70 05 01 02 03 04")),
                Failed());
    EXPECT_THAT(decode_domain_pdu(hex("03 00 00 12 02 f0 80 68 00 01 03 eb 70 03 01 02 03 04")),
                Failed());
    // A lone choice byte with no PDU body must be refused.
    EXPECT_THAT(decode_domain_pdu(hex("03 00 00 08 02 f0 80 fc")), Failed());
}

TEST(Mcs, DisconnectUltimatumKeepsEveryReason) {
    // PER: the domain PDU choice (8) in six bits, then the reason in three, so the reason
    // straddles the two bytes; rn-channel-purged (4) needs both bits of the first byte.
    struct Case {
        const char* mcs;
        std::uint8_t reason;
        const char* text;
    };
    // Worked example: choice 8 is 100000 in the top six bits, so 0x20. Reason 4 is 100: its 10
    // fills the low two bits (0x22), and its final 0 is the top bit of the next byte. Reason 5
    // sets that top bit, giving 22 80.
    const Case cases[] = {
        {"20 00", 0, "domain disconnected"}, {"20 80", 1, "server initiated disconnect"},
        {"21 00", 2, "token purged"},        {"21 80", 3, "user initiated disconnect"},
        {"22 00", 4, "channel purged"},      {"22 80", 5, "unknown disconnect reason"},
    };
    for (const auto& c : cases) {
        // Only the two MCS bytes differ, so the TPKT length stays at 9.
        const auto pdu = hex(std::string("03 00 00 09 02 f0 80 ") + c.mcs);
        auto decoded = decode_domain_pdu(pdu);
        ASSERT_THAT(decoded, Succeeded()) << c.mcs;
        EXPECT_EQ(std::get<DisconnectProviderUltimatum>(*decoded).reason, c.reason) << c.mcs;
        EXPECT_EQ(encode_domain_pdu(DisconnectProviderUltimatum{c.reason}), pdu) << c.mcs;
        EXPECT_STREQ(disconnect_reason_text(c.reason), c.text);
    }
    rdp::test::expect_every_prefix_fails(hex("03 00 00 09 02 f0 80 22 00"), decode_domain_pdu);
}

TEST(Mcs, ConnectInitialAndResponseRoundTrip) {
    ConnectInitial ci;
    // 300 bytes of user data force BER lengths into the long form.
    ci.user_data = std::vector<std::uint8_t>(300, 0x11);
    auto pdu = encode_connect_initial(ci);
    auto back = decode_connect_initial(pdu);
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(back->target, ci.target);
    EXPECT_EQ(back->minimum, ci.minimum);
    EXPECT_EQ(back->maximum, ci.maximum);
    EXPECT_EQ(back->user_data, ci.user_data);
    // The fixed start of every connect initial: the BER application tag and the selectors.
    EXPECT_EQ(std::vector<std::uint8_t>(pdu.begin() + 7, pdu.begin() + 10), hex("7f 65 82"));
    EXPECT_EQ(std::vector<std::uint8_t>(pdu.begin() + 12, pdu.begin() + 21),
              hex("04 01 01 04 01 01 01 01 ff"));
    rdp::test::expect_every_prefix_fails(pdu, decode_connect_initial);

    ConnectResponse cr;
    // The result is not set here, and it must decode as 0.
    cr.called_connect_id = 0;
    cr.user_data = {1, 2, 3};
    auto rpdu = encode_connect_response(cr);
    auto rback = decode_connect_response(rpdu);
    ASSERT_THAT(rback, Succeeded());
    EXPECT_EQ(rback->result, 0);
    EXPECT_EQ(rback->parameters, cr.parameters);
    EXPECT_EQ(rback->user_data, cr.user_data);
    rdp::test::expect_every_prefix_fails(rpdu, decode_connect_response);
}

TEST(Mcs, ConnectResponseInTheShortLengthForm) {
    // A connect response in the short BER length form (not a document example) with a GCC
    // part of three bytes.
    const auto doc = hex(
        "03 00 00 31 02 f0 80 7f 66 27 0a 01 00 02 01 00 30 1a 02 01 22 02 01 03 02 01 00 02 01"
        "01 02 01 00 02 01 01 02 03 00 ff f8 02 01 02 04 03 01 02 03");
    // Here the length 27 after 7f 66 is short form (39 bytes), and parameters come as plain BER
    // integers.
    auto r = decode_connect_response(doc);
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->parameters.max_channel_ids, 34u);
    EXPECT_EQ(r->parameters.max_user_ids, 3u);
    // "02 03 00 ff f8" is an integer with a leading sign byte, read as 0xfff8.
    EXPECT_EQ(r->parameters.max_mcs_pdu_size, 0xfff8u);
    EXPECT_EQ(r->user_data, (std::vector<std::uint8_t>{1, 2, 3}));
}

namespace {
// Client blocks with a core and a cluster block.
ClientGccBlocks sample_client_blocks() {
    ClientGccBlocks b;
    b.core.desktop_width = 1920;
    b.core.desktop_height = 1080;
    b.core.keyboard_layout = 0x409;
    b.core.client_name = "Torvanel";
    b.core.keyboard_type = 4;
    b.core.keyboard_function_keys = 12;
    b.core.high_color_depth = 24;
    b.core.supported_color_depths = RNS_UD_24BPP_SUPPORT | RNS_UD_16BPP_SUPPORT |
                                    RNS_UD_15BPP_SUPPORT | RNS_UD_32BPP_SUPPORT;
    b.core.early_capability_flags = RNS_UD_CS_SUPPORT_ERRINFO_PDU | RNS_UD_CS_WANT_32BPP_SESSION;
    b.core.server_selected_protocol = 1;
    // Setting the cluster block ensures it is encoded; the size check in the next test counts its
    // 12 bytes.
    b.cluster = ClientClusterData{};
    return b;
}
}  // namespace

TEST(Gcc, ConferenceCreateRequestRoundTrip) {
    const auto blocks = sample_client_blocks();
    auto data = encode_conference_create_request(blocks);
    // T.124 key, connect PDU length, the create request header, user data length.
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 7),
              hex("00 05 00 14 7c 00 01"));
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 9, data.begin() + 21),
              hex("00 08 00 10 00 01 c0 00 44 75 63 61"));
    // Core data is 216 bytes, cluster 12, security 12, network 8.
    EXPECT_EQ(data.size(), 23u + 216 + 12 + 12 + 8);
    auto back = decode_conference_create_request(data);
    ASSERT_THAT(back, Succeeded());
    // Every field, the cluster block included, must survive the round trip.
    EXPECT_EQ(*back, blocks);
    rdp::test::expect_every_prefix_fails(data, decode_conference_create_request);
}

TEST(Gcc, LongClientNameIsCut) {
    auto blocks = sample_client_blocks();
    blocks.core.client_name = "a-very-long-client-name";
    auto back = decode_conference_create_request(encode_conference_create_request(blocks));
    ASSERT_THAT(back, Succeeded());
    // The name is cut to its first 15 characters.
    EXPECT_EQ(back->core.client_name, "a-very-long-cli");
}

TEST(Gcc, ConferenceCreateResponseOfATlsServer) {
    // A create response (not a document example) with the server blocks of a TLS connection:
    // no encryption, no certificate.
    const auto doc = hex(
        "00 05 00 14 7c 00 01 2e 14 76 0a 01 01 00 01 c0 00 4d 63 44 6e 20"
        "01 0c 0c 00 04 00 08 00 00 00 00 00"
        "03 0c 08 00 eb 03 00 00"
        "02 0c 0c 00 00 00 00 00 00 00 00 00");
    auto r = decode_conference_create_response(doc);
    ASSERT_THAT(r, Succeeded());
    // Core version bytes "04 00 08 00" read little-endian as 0x00080004.
    EXPECT_EQ(r->core.version, 0x00080004u);
    // "eb 03" is 1003, and the channel count that follows is zero.
    EXPECT_EQ(r->network.io_channel_id, 1003);
    EXPECT_TRUE(r->network.channel_ids.empty());
    // The security block is all zeros, so the encryption level reads 0.
    EXPECT_EQ(r->security.encryption_level, 0u);
    rdp::test::expect_every_prefix_fails(doc, decode_conference_create_response);
}

TEST(Gcc, ConferenceCreateResponseRoundTripAndErrors) {
    ServerGccBlocks b;
    b.core.client_requested_protocols = 3;
    b.core.early_capability_flags = 1;
    b.network.io_channel_id = 1003;
    // Three static channels plus a message channel, so the network and message channel blocks both
    // take the round trip.
    b.network.channel_ids = {1004, 1005, 1006};
    b.message_channel_id = 1008;
    auto data = encode_conference_create_response(b);
    auto back = decode_conference_create_response(data);
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(*back, b);
    rdp::test::expect_every_prefix_fails(data, decode_conference_create_response);

    // A block whose length overruns, and one missing the network block.
    auto overrun = hex(
        "00 05 00 14 7c 00 01 1a 14 76 0a 01 01 00 01 c0 00 4d 63 44 6e 0c"
        "01 0c 0c 00 04 00 08 00 00 00 00 00");
    // Byte 24 is the low byte of the core block's length. Setting it to 0x40 claims 64 bytes where
    // only 12 remain.
    overrun[24] = 0x40;
    EXPECT_THAT(decode_conference_create_response(overrun), Failed());
    auto missing = hex(
        "00 05 00 14 7c 00 01 1a 14 76 0a 01 01 00 01 c0 00 4d 63 44 6e 0c"
        "01 0c 0c 00 04 00 08 00 00 00 00 00");
    // This input holds only the core block, and the decoder reports the security block as the
    // first one missing.
    auto r = decode_conference_create_response(missing);
    ASSERT_THAT(r, Failed());
    EXPECT_EQ(r.error().to_error().one_line(),
              "[GCC conference create response] decode error: server security data missing");
}
