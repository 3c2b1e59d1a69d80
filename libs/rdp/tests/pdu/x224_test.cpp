#include "rdp/pdu/x224.hpp"

#include "errors/testing/matchers.hpp"
#include "rdp/pdu/frame.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::Succeeded;

using namespace rdp::pdu;
using rdp::test::hex;

TEST(X224, RequestOffersWhatItIsGiven) {
    for (std::uint32_t protocols :
         {PROTOCOL_SSL, PROTOCOL_SSL | PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX}) {
        ConnectionRequest req;
        req.requested_protocols = protocols;
        auto pdu = encode_connection_request(req);
        EXPECT_EQ(pdu.size(), 19u);
        auto back = decode_connection_request(pdu);
        ASSERT_THAT(back, Succeeded());
        EXPECT_FALSE(back->data.has_value());
        EXPECT_EQ(back->requested_protocols, protocols);
        rdp::test::expect_every_prefix_fails(pdu, decode_connection_request);
    }
}

TEST(X224, ConfirmRoundTrips) {
    const ConnectionConfirm cases[] = {
        NegotiationResponse{0x1F, PROTOCOL_HYBRID_EX},
        NegotiationFailure{5},
        NoNegotiationData{},
    };
    for (const auto& c : cases) {
        auto pdu = encode_connection_confirm(c);
        auto back = decode_connection_confirm(pdu);
        ASSERT_THAT(back, Succeeded());
        EXPECT_EQ(back->index(), c.index());
        if (auto* r = std::get_if<NegotiationResponse>(&c)) {
            EXPECT_EQ(std::get<NegotiationResponse>(*back).selected_protocol, r->selected_protocol);
        }
        if (auto* f = std::get_if<NegotiationFailure>(&c)) {
            EXPECT_EQ(std::get<NegotiationFailure>(*back).code, f->code);
        }
    }
}

TEST(X224, MalformedConfirms) {
    const char* cases[] = {
        "04 00 00 13 0e d0 00 00 12 34 00 02 00 08 00 00 00 00 00",  // TPKT version
        "03 00 00 14 0e d0 00 00 12 34 00 02 00 08 00 00 00 00 00",  // TPKT length overruns
        "03 00 00 13 0f d0 00 00 12 34 00 02 00 08 00 00 00 00 00",  // length indicator
        "03 00 00 13 0e e0 00 00 12 34 00 02 00 08 00 00 00 00 00",  // not a confirm
        "03 00 00 13 0e d0 00 00 12 34 00 07 00 08 00 00 00 00 00",  // unknown neg type
        "03 00 00 13 0e d0 00 00 12 34 00 02 00 09 00 00 00 00 00",  // neg length
        "03 00 00 0b 06 80 00 00 00 00 00",                          // disconnect request
    };
    for (const char* c : cases) {
        auto r = decode_connection_confirm(hex(c));
        ASSERT_THAT(r, Failed()) << c;
        EXPECT_EQ(r.error().context, "X.224 connection confirm");
        EXPECT_EQ(r.error().kind, rdp::StackErrorKind::decode);
    }
}

TEST(X224, NegotiationFailureTexts) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {1, "server requires Enhanced RDP Security with TLS or CredSSP"},
        {2, "server only supports Standard RDP Security"},
        {3, "server lacks valid authentication certificate"},
        {4, "inconsistent security protocol flags"},
        {5, "server requires Enhanced RDP Security with CredSSP"},
        {6, "server requires Enhanced RDP Security with TLS and client certificate"},
        {0, "unknown negotiation failure (code: 0x00000000)"},
        {7, "unknown negotiation failure (code: 0x00000007)"},
        {0xDEADBEEF, "unknown negotiation failure (code: 0xdeadbeef)"},
    };
    for (auto [code, text] : cases) EXPECT_EQ(negotiation_failure_text(code), text);
}

TEST(X224, DataTpdu) {
    const std::vector<std::uint8_t> payload{1, 2, 3};
    auto pdu = encode_x224_data(payload);
    EXPECT_EQ(pdu, hex("03 00 00 0a 02 f0 80 01 02 03"));
    auto back = decode_x224_data(pdu);
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), payload);
    rdp::test::expect_every_prefix_fails(hex("03 00 00 07 02 f0 80"), decode_x224_data);
}

TEST(Frame, SizesOfEachKind) {
    struct Case {
        PduHint hint;
        const char* bytes;
        std::optional<std::size_t> size;
    };
    const Case cases[] = {
        {PduHint::x224(), "", std::nullopt},
        {PduHint::x224(), "03 00 00", std::nullopt},
        {PduHint::x224(), "03 00 01 2c", 300},
        {PduHint::x224_or_fastpath(), "00 05", 5},
        {PduHint::x224_or_fastpath(), "00 81", std::nullopt},
        {PduHint::x224_or_fastpath(), "00 81 2c", 300},
        {PduHint::x224_or_fastpath(), "03 00 00 0b", 11},
        {PduHint::der(), "30 82 01", std::nullopt},
        {PduHint::der(), "30 82 01 00", 260},
        {PduHint::der(), "30 05", 7},
        {PduHint::fixed(4), "00 00 00", std::nullopt},
        {PduHint::fixed(4), "00 00 00 00 00", 4},
    };
    for (const auto& c : cases) {
        auto r = find_pdu_size(c.hint, hex(c.bytes));
        ASSERT_THAT(r, Succeeded()) << c.bytes;
        EXPECT_EQ(*r, c.size) << c.bytes;
    }
    const std::pair<PduHint, const char*> bad[] = {
        {PduHint::x224(), "04 00 00 0b"},
        {PduHint::x224(), "03 00 00 03"},
        {PduHint::x224_or_fastpath(), "00 01"},
        {PduHint::der(), "30 84 7f ff ff ff"},
        {PduHint::der(), "30 80"},
    };
    for (auto [hint, bytes] : bad) EXPECT_THAT(find_pdu_size(hint, hex(bytes)), Failed()) << bytes;
}
