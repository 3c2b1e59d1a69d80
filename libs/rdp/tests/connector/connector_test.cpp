#include "rdp/connector/connector.hpp"

#include <gtest/gtest.h>

#include "connector/fake_server.hpp"
#include "errors/testing/matchers.hpp"
#include "pdu/test_util.hpp"

using errors::testing::Failed;
using errors::testing::Succeeded;

using namespace rdp;
using namespace rdp::test;

namespace {

ConnectorSettings settings(bool credssp = false) {
    ConnectorSettings s;
    s.desktop_size = {1280, 800};
    s.enable_credssp = credssp;
    s.credentials = {"alice", "s3cret"};
    s.domain = "EXAMPLE";
    s.client_name = "Torvanel";
    s.performance_flags = 0xF;
    return s;
}

struct Driver {
    RdpConnector connector;
    std::vector<Bytes> sent;

    explicit Driver(ConnectorSettings s)
        : connector(std::move(s), ClientAddress{"192.0.2.7", 50000, false}) {}

    // Runs the steps that take no input, then feeds one PDU.
    StackResult<void> feed(const Bytes& pdu) {
        auto r = run_no_input();
        if (!r) return r;
        Bytes out;
        r = connector.step(pdu, out);
        if (!out.empty()) sent.push_back(out);
        return r;
    }
    StackResult<void> run_no_input() {
        while (!connector.next_pdu_hint() &&
               (connector.state() == ConnectorState::connection_initiation_send_request ||
                connector.state() == ConnectorState::basic_settings_exchange_send_initial)) {
            Bytes out;
            auto r = connector.step({}, out);
            if (!r) return r;
            sent.push_back(out);
        }
        return {};
    }
};

}  // namespace

TEST(Connector, TlsOnlySequenceReachesConnected) {
    Driver d(settings());
    ASSERT_THAT(d.feed(confirm(pdu::PROTOCOL_SSL)), Succeeded());
    auto req = pdu::decode_connection_request(d.sent.at(0));
    ASSERT_THAT(req, Succeeded());
    EXPECT_EQ(req->requested_protocols, pdu::PROTOCOL_SSL);
    EXPECT_EQ(d.connector.state(), ConnectorState::ensure_security_upgrade);
    EXPECT_FALSE(d.connector.should_perform_credssp());
    d.connector.mark_security_upgraded();
    EXPECT_EQ(d.connector.state(), ConnectorState::basic_settings_exchange_send_initial);
    for (const auto& pdu : after_upgrade()) {
        auto r = d.feed(pdu);
        ASSERT_THAT(r, Succeeded());
    }
    ASSERT_TRUE(d.connector.is_connected());
    EXPECT_FALSE(d.connector.next_pdu_hint().has_value());
    auto result = d.connector.connection_result();
    EXPECT_EQ(result.user_channel_id, USER_ID);
    EXPECT_EQ(result.io_channel_id, IO_ID);
    EXPECT_EQ(result.share_id, SHARE_ID);
    EXPECT_EQ(result.desktop_width, 1024);
    EXPECT_EQ(result.desktop_height, 768);
    EXPECT_TRUE(result.fastpath_input);
    EXPECT_TRUE(result.large_pointer);
    EXPECT_TRUE(result.horizontal_wheel);
    EXPECT_EQ(result.remotefx_codec_id, REMOTEFX_CODEC_ID);
    EXPECT_GE(result.max_multifragment_size, 1280u * 800 * 4);
    EXPECT_EQ(result.selected_protocol, pdu::PROTOCOL_SSL);

    // The connect initial carries the client core data the settings ask for.
    auto ci = pdu::decode_connect_initial(d.sent.at(1));
    ASSERT_THAT(ci, Succeeded());
    auto blocks = pdu::decode_conference_create_request(ci->user_data);
    ASSERT_THAT(blocks, Succeeded());
    EXPECT_EQ(blocks->core.desktop_width, 1280);
    EXPECT_EQ(blocks->core.desktop_height, 800);
    EXPECT_EQ(blocks->core.client_name, "Torvanel");
    EXPECT_EQ(blocks->core.high_color_depth, 24);
    EXPECT_TRUE(blocks->core.supported_color_depths & pdu::RNS_UD_32BPP_SUPPORT);
    EXPECT_EQ(blocks->core.early_capability_flags,
              pdu::RNS_UD_CS_WANT_32BPP_SESSION | pdu::RNS_UD_CS_SUPPORT_ERRINFO_PDU);
    EXPECT_EQ(blocks->core.keyboard_type, 4u);
    EXPECT_EQ(blocks->core.keyboard_function_keys, 12u);
    EXPECT_EQ(blocks->core.keyboard_layout, 0x409u);
    EXPECT_EQ(blocks->core.server_selected_protocol, pdu::PROTOCOL_SSL);
    EXPECT_TRUE(blocks->network.channels.empty());
    ASSERT_TRUE(blocks->cluster.has_value());

    // The last join confirm is answered with the client info.
    auto client_info_pdu = d.sent.at(5);
    auto sd = pdu::decode_domain_pdu(client_info_pdu);
    ASSERT_THAT(sd, Succeeded());
    auto body = pdu::strip_security_header(std::get<pdu::SendData>(*sd).data, pdu::SEC_INFO_PKT,
                                           "x");
    ASSERT_THAT(body, Succeeded());
    auto info = pdu::decode_client_info(*body);
    ASSERT_THAT(info, Succeeded());
    EXPECT_EQ(info->user_name, "alice");
    EXPECT_EQ(info->password, "s3cret");
    EXPECT_EQ(info->domain, "EXAMPLE");
    EXPECT_EQ(info->client_address, "192.0.2.7");
    EXPECT_EQ(info->performance_flags, 0xFu);
    EXPECT_TRUE(info->flags & pdu::INFO_AUTOLOGON);
    EXPECT_TRUE(info->flags & pdu::INFO_NOAUDIOPLAYBACK);
}

TEST(Connector, ConfirmActiveFollowsTheBitmapSettings) {
    struct Case {
        std::optional<BitmapSettings> bitmap;
        bool remotefx;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {BitmapSettings{32, false, false}, false},
        {BitmapSettings{32, true, true}, true},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.bitmap = c.bitmap;
        Driver d(s);
        ASSERT_THAT(d.feed(confirm(pdu::PROTOCOL_SSL)), Succeeded());
        d.connector.mark_security_upgraded();
        auto script = after_upgrade();
        for (std::size_t i = 0; i < 6; ++i) ASSERT_THAT(d.feed(script[i]), Succeeded());
        // The confirm active is the first PDU of the last output.
        const auto& out = d.sent.back();
        const std::size_t first = (std::size_t(out[2]) << 8) | out[3];
        const Bytes first_pdu(out.begin(), out.begin() + first);
        auto req = pdu::decode_domain_pdu(first_pdu);
        ASSERT_THAT(req, Succeeded());
        auto share = pdu::decode_share_pdu(std::get<pdu::SendData>(*req).data);
        ASSERT_THAT(share, Succeeded());
        EXPECT_EQ(share->control.pdu_type, pdu::ShareControlPduType::confirm_active);
        auto ca = pdu::decode_confirm_active(share->body);
        ASSERT_THAT(ca, Succeeded());
        EXPECT_EQ(ca->share_id, SHARE_ID);
        auto seen = pdu::read_server_capabilities(ca->capabilities);
        ASSERT_THAT(seen, Succeeded());
        EXPECT_EQ(seen->remotefx_listed, c.remotefx);
        EXPECT_EQ(seen->desktop_width, 1280);
        EXPECT_TRUE(seen->input_flags & pdu::TS_INPUT_FLAG_MOUSE_HWHEEL);
        EXPECT_TRUE(seen->input_flags & pdu::INPUT_FLAG_FASTPATH_INPUT);
        EXPECT_EQ(seen->large_pointer_flags, 3);
        for (const auto& set : ca->capabilities) {
            if (set.type == pdu::capset::BITMAP) {
                EXPECT_EQ(set.data[0], 32);  // preferred bits per pixel
                const bool lossy = set.data[19] & pdu::DRAW_ALLOW_COLOR_SUBSAMPLING;
                EXPECT_EQ(lossy, c.bitmap && c.bitmap->lossy_compression);
            }
            if (set.type == pdu::capset::ORDER) {
                for (int i = 0; i < 32; ++i) EXPECT_EQ(set.data[32 + i], 0) << "order " << i;
            }
        }
    }
}

TEST(Connector, CredsspOfferedAndSelected) {
    struct Case {
        std::uint32_t selected;
        bool credssp;
        ConnectorState after_credssp;
    };
    const Case cases[] = {
        {pdu::PROTOCOL_HYBRID, true, ConnectorState::basic_settings_exchange_send_initial},
        {pdu::PROTOCOL_HYBRID_EX, true, ConnectorState::credssp_early_user_auth_result},
        {pdu::PROTOCOL_SSL, false, ConnectorState::basic_settings_exchange_send_initial},
    };
    for (const auto& c : cases) {
        Driver d(settings(true));
        ASSERT_THAT(d.feed(confirm(c.selected)), Succeeded());
        auto req = pdu::decode_connection_request(d.sent.at(0));
        EXPECT_EQ(req->requested_protocols,
                  pdu::PROTOCOL_SSL | pdu::PROTOCOL_HYBRID | pdu::PROTOCOL_HYBRID_EX);
        EXPECT_EQ(d.connector.should_perform_credssp(), c.credssp);
        d.connector.mark_security_upgraded();
        if (c.credssp) {
            EXPECT_EQ(d.connector.state(), ConnectorState::credssp);
            EXPECT_FALSE(d.connector.next_pdu_hint().has_value());
            d.connector.mark_credssp_done();
        }
        EXPECT_EQ(d.connector.state(), c.after_credssp);
    }
}

TEST(Connector, EarlyUserAuthorizationResult) {
    for (auto [bytes, ok] : {std::pair{"00 00 00 00", true}, std::pair{"05 00 00 00", false}}) {
        Driver d(settings(true));
        ASSERT_THAT(d.feed(confirm(pdu::PROTOCOL_HYBRID_EX)), Succeeded());
        d.connector.mark_security_upgraded();
        d.connector.mark_credssp_done();
        EXPECT_EQ(d.connector.next_pdu_hint(), pdu::PduHint::fixed(4));
        Bytes out;
        auto r = d.connector.step(hex(bytes), out);
        EXPECT_EQ(r.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(r.error().text(), "[early user authorization] access denied");
        }
    }
}

TEST(Connector, NegotiationFailureCarriesItsText) {
    Driver d(settings(true));
    auto r = d.feed(pdu::encode_connection_confirm(pdu::NegotiationFailure{5}));
    ASSERT_THAT(r, Failed());
    EXPECT_EQ(r.error().to_error().one_line(),
              "[negotiation failure] negotiation failure: server requires Enhanced RDP Security "
              "with CredSSP: server requires Enhanced RDP Security with CredSSP");
}

TEST(Connector, NegotiationAnswersThatCannotBeUsed) {
    const Bytes cases[] = {
        pdu::encode_connection_confirm(pdu::NoNegotiationData{}),
        confirm(pdu::PROTOCOL_HYBRID),  // not offered: CredSSP is off
        confirm(pdu::PROTOCOL_RDP),
    };
    for (const auto& c : cases) {
        Driver d(settings(false));
        auto r = d.feed(c);
        ASSERT_THAT(r, Failed());
        EXPECT_EQ(r.error().context, "negotiation");
    }
}

TEST(Connector, OutOfOrderAndMalformedServerPdus) {
    // Each case replaces the server PDU at `index` of the post-upgrade script.
    struct Case {
        std::size_t index;
        Bytes pdu;
        const char* context;
    };
    auto script = after_upgrade();
    const Case cases[] = {
        {0, attach_confirm(), "MCS connect response"},
        {1, join_confirm(USER_ID), "connector"},
        // rt-parameters-unacceptable (8): its high bit is the last bit of the choice byte.
        {1, hex("03 00 00 0b 02 f0 80 2f 00 00 06"), "MCS attach user confirm"},
        {2, hex("03 00 00 0f 02 f0 80 3f 00 00 06 03 ef 03 ef"), "MCS channel join confirm"},
        {2, join_confirm(IO_ID), "connector"},
        {3, attach_confirm(), "connector"},
        {4, synchronize(), "connector"},
        {4, license(pdu::LicenseErrorMessage{0x02, 1, {}}), "licensing"},
        {4, license(pdu::ServerPlatformChallenge{}), "licensing"},
        {5, font_map(), "connector"},
        {6, demand_active(), "connector"},
        {6, control(7), "connector"},
        {6, server_data(pdu::pdu_type2::SET_ERROR_INFO, hex("0c 00 00 00")), "server error info"},
        {6, server_data(99, {}), "connector"},
        {6, server_send(hex("01 02 03 04 05 06"), 1004), "connector"},
        {6, pdu::encode_domain_pdu(pdu::DisconnectProviderUltimatum{3}), "MCS"},
        {0, hex("03 00 00 07 02 f0 80"), "MCS connect response"},
    };
    for (const auto& c : cases) {
        Driver d(settings());
        ASSERT_THAT(d.feed(confirm(pdu::PROTOCOL_SSL)), Succeeded());
        d.connector.mark_security_upgraded();
        for (std::size_t i = 0; i < c.index; ++i) ASSERT_THAT(d.feed(script[i]), Succeeded());
        auto r = d.feed(c.pdu);
        ASSERT_THAT(r, Failed()) << "case at " << c.index << " " << c.context;
        EXPECT_EQ(r.error().context, c.context) << r.error().to_error().one_line();
    }
}

TEST(Connector, EveryTruncatedServerPduFails) {
    auto script = after_upgrade();
    for (std::size_t index = 0; index < script.size(); ++index) {
        const auto& full = script[index];
        for (std::size_t n = 0; n < full.size(); ++n) {
            Driver d(settings());
            ASSERT_THAT(d.feed(confirm(pdu::PROTOCOL_SSL)), Succeeded());
            d.connector.mark_security_upgraded();
            for (std::size_t i = 0; i < index; ++i) ASSERT_THAT(d.feed(script[i]), Succeeded());
            auto r = d.feed(Bytes(full.begin(), full.begin() + n));
            EXPECT_THAT(r, Failed()) << "PDU " << index << " cut at " << n;
        }
    }
}

TEST(Connector, ServerWithoutLicensingAndWithIgnoredPdus) {
    Driver d(settings());
    ASSERT_THAT(d.feed(confirm(pdu::PROTOCOL_SSL)), Succeeded());
    d.connector.mark_security_upgraded();
    auto script = after_upgrade();
    script.erase(script.begin() + 4);  // no licensing
    script.insert(script.begin() + 5,
                  server_data(pdu::pdu_type2::SET_ERROR_INFO, hex("00 00 00 00")));
    script.insert(script.begin() + 6,
                  server_data(pdu::pdu_type2::MONITOR_LAYOUT, hex("00 00 00 00")));
    script.insert(script.begin() + 7, hex("00 04 00 00"));  // a fast-path PDU
    for (const auto& pdu : script) {
        auto r = d.feed(pdu);
        ASSERT_THAT(r, Succeeded());
    }
    EXPECT_TRUE(d.connector.is_connected());
}

TEST(Connector, StepWhereTheCallerMustActIsABrokenInvariant) {
    Driver d(settings());
    ASSERT_THAT(d.feed(confirm(pdu::PROTOCOL_SSL)), Succeeded());
    Bytes out;
    EXPECT_THROW((void)d.connector.step({}, out), std::logic_error);
    EXPECT_THROW(d.connector.mark_credssp_done(), std::logic_error);
    EXPECT_THROW((void)d.connector.connection_result(), std::logic_error);
}
