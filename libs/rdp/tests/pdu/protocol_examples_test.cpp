// The annotated examples of the protocol documents, from the fixture file: our decoders must
// read the fields the annotations name, and for client PDUs our encoders, given the same
// field values, must write the same bytes. The examples were captured under standard RDP
// security, so most PDUs after the channel joins are encrypted; for those the annotations
// also give the decrypted contents, which is what our decoders see over TLS.

#include <map>
#include <string>

#include "errors/testing/matchers.hpp"
#include "rdp/pdu/finalization.hpp"
#include "rdp/pdu/gcc.hpp"
#include "rdp/pdu/licensing.hpp"
#include "rdp/pdu/mcs.hpp"
#include "rdp/pdu/share.hpp"
#include "rdp/pdu/x224.hpp"
#include "test_support/vector_file.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::Succeeded;

using namespace rdp::pdu;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Bytes& example(const std::string& name) {
    static const auto all = test_support::read_vectors("protocol_examples.hex");
    auto it = all.find(name);
    if (it == all.end()) throw std::runtime_error("no example named " + name);
    return it->second;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

// The client core, cluster and security data of the connect initial example.
ClientGccBlocks example_client_blocks() {
    ClientGccBlocks b;
    b.core.version = RDP_VERSION_5_PLUS;
    b.core.desktop_width = 1280;
    b.core.desktop_height = 1024;
    b.core.color_depth = RNS_UD_COLOR_8BPP;
    b.core.sas_sequence = RNS_UD_SAS_DEL;
    b.core.keyboard_layout = 0x409;
    b.core.client_build = 3790;
    b.core.client_name = "ELTONS-DEV2";
    b.core.keyboard_type = 4;
    b.core.keyboard_subtype = 0;
    b.core.keyboard_function_keys = 12;
    b.core.post_beta2_color_depth = RNS_UD_COLOR_8BPP;
    b.core.client_product_id = 1;
    b.core.serial_number = 0;
    b.core.high_color_depth = 24;
    b.core.supported_color_depths = RNS_UD_24BPP_SUPPORT | RNS_UD_16BPP_SUPPORT |
                                    RNS_UD_15BPP_SUPPORT;
    b.core.early_capability_flags = RNS_UD_CS_SUPPORT_ERRINFO_PDU;
    b.core.dig_product_id = "69712-783-0357974-42714";
    b.core.connection_type = 0;
    b.core.server_selected_protocol = PROTOCOL_RDP;
    b.cluster = ClientClusterData{0x0d, 0};
    b.security = ClientSecurityData{0x1b, 0};
    // Three static channels; the copy of the example at hand ends before their definitions.
    b.network.channels.resize(3);
    return b;
}

}  // namespace

TEST(ProtocolExamples, ClientPdusEncodeToTheDocumentBytes) {
    const auto& shutdown = example("client_shutdown_request");
    const struct {
        const char* example;
        Bytes ours;
    } cases[] = {
        {"x224_connection_request",
         encode_connection_request(ConnectionRequest{
             NegotiationRequestData{NegotiationRequestData::Kind::cookie, "eltons"}, PROTOCOL_RDP,
             0})},
        {"mcs_erect_domain_request", encode_domain_pdu(ErectDomainRequest{0, 0})},
        {"mcs_channel_join_request_1003", encode_domain_pdu(ChannelJoinRequest{1007, 1003})},
        {"mcs_channel_join_request_1006", encode_domain_pdu(ChannelJoinRequest{1007, 1006})},
        {"mcs_disconnect_provider_ultimatum", encode_domain_pdu(DisconnectProviderUltimatum{3})},
        // The MCS send data request around the example's (encrypted) user data.
        {"client_shutdown_request", encode_send_data_request(1007, 1003, slice(shutdown, 14, 44))},
        {"client_shutdown_request_decrypted",
         encode_share_data(0x000203EA, 1007, pdu_type2::SHUTDOWN_REQUEST, {})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ours, example(c.example)) << c.example;
}

TEST(ProtocolExamples, X224ConnectionRequestAndConfirm) {
    auto req = decode_connection_request(example("x224_connection_request"));
    ASSERT_THAT(req, Succeeded());
    ASSERT_TRUE(req->data.has_value());
    EXPECT_EQ(req->data->kind, NegotiationRequestData::Kind::cookie);
    EXPECT_EQ(req->data->value, "eltons");
    EXPECT_EQ(req->flags, 0);
    EXPECT_EQ(req->requested_protocols, PROTOCOL_RDP);

    auto confirm = decode_connection_confirm(example("x224_connection_confirm"));
    ASSERT_THAT(confirm, Succeeded());
    auto* rsp = std::get_if<NegotiationResponse>(&*confirm);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->flags, 0);
    // What the bytes say; the annotation beside them reads PROTOCOL_RDP.
    EXPECT_EQ(rsp->selected_protocol, PROTOCOL_SSL);
}

TEST(ProtocolExamples, McsConnectInitialWithClientData) {
    // The example ends 0x24 bytes short, inside the client network data: complete it with
    // three empty channel definitions, which keeps every length of the example right.
    Bytes pdu = slice(example("mcs_connect_initial_first_0x180"), 0, 0x17c);
    pdu.resize(0x1a0, 0);

    auto ci = decode_connect_initial(pdu);
    ASSERT_THAT(ci, Succeeded());
    EXPECT_EQ(ci->target, (DomainParameters{34, 2, 0, 1, 0, 1, 0xFFFF, 2}));
    EXPECT_EQ(ci->minimum, (DomainParameters{1, 1, 1, 1, 0, 1, 0x420, 2}));
    EXPECT_EQ(ci->maximum, (DomainParameters{0xFFFF, 0xFC17, 0xFFFF, 1, 0, 1, 0xFFFF, 2}));
    auto blocks = decode_conference_create_request(ci->user_data);
    ASSERT_THAT(blocks, Succeeded());
    EXPECT_EQ(*blocks, example_client_blocks());

    // Our GCC conference create request is the example's to the byte.
    EXPECT_EQ(encode_conference_create_request(example_client_blocks()), slice(pdu, 0x6d, 0x1a0));
    // Around it our BER differs in form only: lengths in the two-byte long form (30 82 00 1a
    // where the example has 30 19) and integers with their sign byte (02 03 00 ff ff where it
    // has 02 02 ff ff). Both forms must read back to the same values.
    ConnectInitial ours;
    ours.user_data = ci->user_data;
    auto back = decode_connect_initial(encode_connect_initial(ours));
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(back->target, ci->target);
    EXPECT_EQ(back->minimum, ci->minimum);
    EXPECT_EQ(back->maximum, ci->maximum);
    EXPECT_EQ(back->user_data, ci->user_data);
    // And the bytes the example shows beyond the cut: the first channel's name begins "rdpd".
    EXPECT_EQ(slice(example("mcs_connect_initial_first_0x180"), 0x17c, 0x180),
              (Bytes{'r', 'd', 'p', 'd'}));
}

TEST(ProtocolExamples, McsDomainPdus) {
    auto edrq = decode_domain_pdu(example("mcs_erect_domain_request"));
    ASSERT_THAT(edrq, Succeeded());
    EXPECT_EQ(std::get<ErectDomainRequest>(*edrq).sub_height, 0u);
    EXPECT_EQ(std::get<ErectDomainRequest>(*edrq).sub_interval, 0u);

    auto aucf = decode_domain_pdu(example("mcs_attach_user_confirm"));
    ASSERT_THAT(aucf, Succeeded());
    EXPECT_EQ(std::get<AttachUserConfirm>(*aucf).result, 0);
    EXPECT_EQ(std::get<AttachUserConfirm>(*aucf).user_id, 1007);

    for (auto [name, channel] : {std::pair{"mcs_channel_join_request_1003", 1003},
                                 std::pair{"mcs_channel_join_request_1006", 1006}}) {
        auto cjrq = decode_domain_pdu(example(name));
        ASSERT_THAT(cjrq, Succeeded()) << name;
        EXPECT_EQ(std::get<ChannelJoinRequest>(*cjrq).user_id, 1007) << name;
        EXPECT_EQ(std::get<ChannelJoinRequest>(*cjrq).channel_id, channel) << name;
    }

    auto dpum = decode_domain_pdu(example("mcs_disconnect_provider_ultimatum"));
    ASSERT_THAT(dpum, Succeeded());
    EXPECT_EQ(std::get<DisconnectProviderUltimatum>(*dpum).reason, 3);  // rn-user-requested
    auto ended = decode_server_send_data(example("mcs_disconnect_provider_ultimatum"));
    ASSERT_THAT(ended, Failed());
    EXPECT_EQ(ended.error().text(), "[MCS] reason: server disconnected: user initiated disconnect");

    auto cjcf = decode_domain_pdu(example("mcs_channel_join_confirm_1007"));
    ASSERT_THAT(cjcf, Succeeded());
    const auto& c = std::get<ChannelJoinConfirm>(*cjcf);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.user_id, 1007);
    EXPECT_EQ(c.requested_channel_id, 1007);
    EXPECT_EQ(c.channel_id, 1007);
}

TEST(ProtocolExamples, SendDataAroundTheSecurityHeader) {
    // The MCS layer of the encrypted examples: who sent it, on which channel, and the security
    // header's flags at the start of the user data.
    const struct {
        const char* example;
        bool indication;
        std::uint16_t initiator;
        std::size_t length;
        std::uint16_t security_flags;
    } cases[] = {
        {"license_error_valid_client", true, 1002, 28, 0x0288},  // SEC_LICENSE_ENCRYPT_CS|...
        {"server_synchronize", true, 1002, 34, 0x0808},
        {"client_shutdown_request", false, 1007, 30, 0x0808},
    };
    for (const auto& c : cases) {
        auto d = decode_domain_pdu(example(c.example));
        ASSERT_THAT(d, Succeeded()) << c.example;
        const auto& s = std::get<SendData>(*d);
        EXPECT_EQ(s.indication, c.indication) << c.example;
        EXPECT_EQ(s.user_id, c.initiator) << c.example;
        EXPECT_EQ(s.channel_id, 1003) << c.example;
        ASSERT_EQ(s.data.size(), c.length) << c.example;
        EXPECT_EQ(s.data[0] | (s.data[1] << 8), c.security_flags) << c.example;
    }
    auto server = decode_server_send_data(example("server_synchronize"));
    ASSERT_THAT(server, Succeeded());
    EXPECT_EQ(server->channel_id, 1003);
    EXPECT_EQ(server->payload.size(), 34u);
}

TEST(ProtocolExamples, TpktLengthThatDisagreesWithThePduIsRefused) {
    // The shutdown denied example as printed: its TPKT length says 36 bytes, the dump and the
    // MCS length say 44. Refused cleanly; with the length field set to 44 it decodes.
    Bytes pdu = example("server_shutdown_denied");
    ASSERT_EQ(pdu.size(), 44u);
    auto as_printed = decode_server_send_data(pdu);
    ASSERT_THAT(as_printed, Failed());
    EXPECT_EQ(as_printed.error().kind, rdp::StackErrorKind::decode);
    pdu[3] = 44;
    auto mended = decode_server_send_data(pdu);
    ASSERT_THAT(mended, Succeeded());
    EXPECT_EQ(mended->channel_id, 1003);
    EXPECT_EQ(mended->payload.size(), 30u);
}

TEST(ProtocolExamples, DecryptedSharePdus) {
    // pad1 and the stream id vary from example to example and carry no meaning for us.
    const struct {
        const char* example;
        std::uint16_t source;
        std::uint32_t share_id;
        std::uint8_t stream_id;
        std::uint16_t uncompressed_length;
        std::uint8_t pdu_type2;
        std::size_t body;
    } cases[] = {
        {"server_synchronize_decrypted", 1002, 0x000103EA, 0, 22, pdu_type2::SYNCHRONIZE, 4},
        {"client_shutdown_request_decrypted", 1007, 0x000203EA, 1, 4, pdu_type2::SHUTDOWN_REQUEST,
         0},
        {"server_shutdown_denied_decrypted", 1002, 0x000203EA, 2, 18, pdu_type2::SHUTDOWN_DENIED,
         0},
    };
    for (const auto& c : cases) {
        const auto& bytes = example(c.example);
        auto p = decode_share_pdu(bytes);
        ASSERT_THAT(p, Succeeded()) << c.example;
        EXPECT_FALSE(p->flow);
        EXPECT_EQ(p->control.total_length, bytes.size()) << c.example;
        EXPECT_EQ(p->control.pdu_type, ShareControlPduType::data) << c.example;
        EXPECT_EQ(p->control.pdu_source, c.source) << c.example;
        ASSERT_TRUE(p->data.has_value()) << c.example;
        EXPECT_EQ(p->data->share_id, c.share_id) << c.example;
        EXPECT_EQ(p->data->stream_id, c.stream_id) << c.example;
        EXPECT_EQ(p->data->uncompressed_length, c.uncompressed_length) << c.example;
        EXPECT_EQ(p->data->pdu_type2, c.pdu_type2) << c.example;
        EXPECT_EQ(p->data->compressed_type, 0) << c.example;
        EXPECT_EQ(p->data->compressed_length, 0) << c.example;
        EXPECT_EQ(p->body.size(), c.body) << c.example;
    }
    auto sync = decode_share_pdu(example("server_synchronize_decrypted"));
    ASSERT_THAT(sync, Succeeded());
    auto s = decode_synchronize(sync->body);
    ASSERT_THAT(s, Succeeded());
    EXPECT_EQ(s->message_type, SYNCMSGTYPE_SYNC);
    EXPECT_EQ(s->target_user, 0x4463);  // left uninitialised by the server, says the annotation
}

TEST(ProtocolExamples, LicensingMessages) {
    auto valid = decode_server_license(example("license_error_valid_client_decrypted"));
    ASSERT_THAT(valid, Succeeded());
    const auto& e = std::get<LicenseErrorMessage>(*valid);
    EXPECT_EQ(e.error_code, STATUS_VALID_CLIENT);
    EXPECT_EQ(e.state_transition, ST_NO_TRANSITION);
    EXPECT_EQ(e.error_info, (LicenseBlob{BB_ERROR_BLOB, {}}));
    // Our encoder (of the test servers) writes the same, but for announcing the extended
    // error support flag in the preamble.
    auto ours = encode_server_license(e);
    ASSERT_EQ(ours.size(), 16u);
    EXPECT_EQ(ours[1], PREAMBLE_VERSION_3_0 | EXTENDED_ERROR_MSG_SUPPORTED);
    ours[1] = PREAMBLE_VERSION_3_0;
    EXPECT_EQ(ours, example("license_error_valid_client_decrypted"));

    auto challenge = decode_server_license(example("license_platform_challenge"));
    ASSERT_THAT(challenge, Succeeded());
    const auto& ch = std::get<ServerPlatformChallenge>(*challenge);
    EXPECT_EQ(ch.connect_flags, 0xFFFFFFFFu);
    // The blob type is 0xf750 here, which the document says to ignore.
    EXPECT_EQ(ch.encrypted_challenge.type, 0xF750);
    EXPECT_EQ(ch.encrypted_challenge.data, rdp::test::hex("46 37 85 54 8e c5 91 34 97 5d"));
    EXPECT_EQ(Bytes(ch.mac.begin(), ch.mac.end()),
              rdp::test::hex("78 94 ad 3b 81 da 88 18 56 0f 3a d1 f1 03 ef 35"));
    // The decrypted challenge is as long as the encrypted one: RC4 keeps lengths.
    EXPECT_EQ(example("license_platform_challenge_decrypted").size(),
              ch.encrypted_challenge.data.size());
}

TEST(ProtocolExamples, EveryCutShortExampleIsRefused) {
    using rdp::test::expect_every_prefix_fails;
    expect_every_prefix_fails(example("x224_connection_request"), decode_connection_request);
    expect_every_prefix_fails(example("x224_connection_confirm"), decode_connection_confirm);
    for (const char* name :
         {"mcs_erect_domain_request", "mcs_attach_user_confirm", "mcs_channel_join_request_1003",
          "mcs_channel_join_confirm_1007", "mcs_disconnect_provider_ultimatum",
          "license_error_valid_client", "server_synchronize", "client_shutdown_request"})
        expect_every_prefix_fails(example(name), decode_domain_pdu);
    for (const char* name : {"server_synchronize_decrypted", "client_shutdown_request_decrypted"})
        expect_every_prefix_fails(example(name), decode_share_pdu);
    for (const char* name : {"license_error_valid_client_decrypted", "license_platform_challenge"})
        expect_every_prefix_fails(example(name), decode_server_license);
}
