#include <gtest/gtest.h>

#include "auth/spnego.hpp"
#include "errors/testing/matchers.hpp"
#include "test_util.hpp"

using errors::testing::FailedWith;
using errors::testing::Succeeded;

using namespace auth::spnego;
using auth_test::ascii;
using auth_test::hex;

namespace {

const Bytes KRB5_OID = hex("06 09 2a 86 48 86 f7 12 01 02 02");

// An inner mechanism with a scripted exchange: an optional KDC round, the first token "K1",
// then the context completes on the server's "K2". Its MIC is "mic:" and the message.
struct FakeInner final : auth::Mechanism {
    bool kdc_first = false;
    bool kdc_done = false;
    std::vector<Bytes> seen;
    std::span<const std::uint8_t> oid_der() const override { return KRB5_OID; }
    errors::Result<auth::MechOutput> step(std::span<const std::uint8_t> in) override {
        seen.emplace_back(in.begin(), in.end());
        if (in.empty()) {
            if (kdc_first && !kdc_done) {
                auth::MechOutput out;
                out.kdc_request = auth::KdcRequest{};
                return out;
            }
            return auth::MechOutput{std::nullopt, ascii("K1"), false};
        }
        if (Bytes(in.begin(), in.end()) == ascii("K2"))
            return auth::MechOutput{std::nullopt, {}, true};
        return tv::unexpected(errors::Error("unexpected token"));
    }
    errors::Result<auth::MechOutput> kdc_reply(std::vector<std::uint8_t>) override {
        kdc_done = true;
        return step({});
    }
    errors::Result<Bytes> wrap(std::span<const std::uint8_t> p) override {
        return Bytes(p.begin(), p.end());
    }
    errors::Result<Bytes> unwrap(std::span<const std::uint8_t> p) override {
        return Bytes(p.begin(), p.end());
    }
    errors::Result<Bytes> get_mic(std::span<const std::uint8_t> m) override {
        Bytes out = ascii("mic:");
        out.insert(out.end(), m.begin(), m.end());
        return out;
    }
    errors::Result<void> verify_mic(std::span<const std::uint8_t> m,
                                    std::span<const std::uint8_t> mic) override {
        auto want = *get_mic(m);
        if (want != Bytes(mic.begin(), mic.end())) return tv::unexpected(errors::Error("bad mic"));
        return {};
    }
};

Bytes list_mic() { return *FakeInner().get_mic(mech_type_list({KRB5_OID})); }

}  // namespace

TEST(SpnegoTokens, EncodingsByHand) {
    NegTokenInit init{{KRB5_OID}, hex("01 02"), std::nullopt};
    const Bytes init_der = hex(
        "60 21 06 06 2b 06 01 05 05 02 a0 17 30 15 a0 0d 30 0b"
        "06 09 2a 86 48 86 f7 12 01 02 02 a2 04 04 02 01 02");
    EXPECT_EQ(encode_init(init), init_der);
    auto back = decode_init(init_der);
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(back->mech_types, init.mech_types);
    EXPECT_EQ(back->mech_token, init.mech_token);

    NegTokenResp resp{NegState::accept_completed, KRB5_OID, hex("03"), hex("04 05")};
    const Bytes resp_der = hex(
        "a1 1f 30 1d a0 03 0a 01 00 a1 0b 06 09 2a 86 48 86 f7 12 01 02 02"
        "a2 03 04 01 03 a3 04 04 02 04 05");
    EXPECT_EQ(encode_resp(resp), resp_der);
    auto r = decode_resp(resp_der);
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->state, NegState::accept_completed);
    EXPECT_EQ(r->supported_mech, KRB5_OID);
    EXPECT_EQ(r->response_token, hex("03"));
    EXPECT_EQ(r->mech_list_mic, hex("04 05"));

    for (std::size_t n = 0; n < init_der.size(); ++n)
        EXPECT_FALSE(decode_init(std::span(init_der).first(n))) << n;
    for (std::size_t n = 0; n < resp_der.size(); ++n)
        EXPECT_FALSE(decode_resp(std::span(resp_der).first(n))) << n;
}

TEST(SpnegoTokens, WindowsNegTokenInit2WithHints) {
    const Bytes der = hex(
        "60 47 06 06 2b 06 01 05 05 02 a0 3d 30 3b a0 0d 30 0b 06 09 2a 86 48 86 f7 12 01 02 02"
        "a3 2a 30 28 a0 26 1b 24 6e 6f 74 5f 64 65 66 69 6e 65 64 5f 69 6e 5f 52 46 43 34 31 37"
        "38 40 70 6c 65 61 73 65 5f 69 67 6e 6f 72 65");
    auto init = decode_init(der);
    ASSERT_THAT(init, Succeeded());
    EXPECT_EQ(init->mech_types, std::vector<Bytes>{KRB5_OID});
    EXPECT_FALSE(init->mech_list_mic);
}

TEST(SpnegoTokens, Refusals) {
    struct Case {
        const char* der;
        const char* error;
    };
    const Case cases[] = {
        {"a1 05 30 03 a0 01 00", "NegTokenResp negState: truncated DER element"},
        {"a1 07 30 05 a0 03 0a 01 07", "NegTokenResp: unknown negState 7"},
        {"a0 02 30 00", "not a SPNEGO NegTokenResp"},
        {"a1 02 30 00 00", "not a SPNEGO NegTokenResp"},
    };
    for (const auto& c : cases) {
        auto r = decode_resp(hex(c.der));
        EXPECT_THAT(r, FailedWith(c.error)) << c.der;
    }
    EXPECT_FALSE(decode_init(hex("60 0a 06 08 2a 86 48 86 f7 12 01 02")));
}

namespace {

struct Session {
    FakeInner* inner;
    SpnegoMechanism mech;
    Session(bool kdc_first = false)
        : inner(new FakeInner), mech(std::unique_ptr<auth::Mechanism>(inner)) {
        inner->kdc_first = kdc_first;
    }
};

}  // namespace

TEST(SpnegoMechanism, WindowsStyleServerWithMic) {
    Session s;
    auto first = s.mech.step({});
    ASSERT_THAT(first, Succeeded());
    EXPECT_FALSE(first->complete);
    auto init = decode_init(first->token);
    ASSERT_THAT(init, Succeeded());
    EXPECT_EQ(init->mech_token, ascii("K1"));
    auto last = s.mech.step(
        encode_resp({NegState::accept_completed, KRB5_OID, ascii("K2"), list_mic()}));
    ASSERT_THAT(last, Succeeded());
    EXPECT_TRUE(last->complete);
    auto resp = decode_resp(last->token);
    ASSERT_THAT(resp, Succeeded());
    EXPECT_EQ(resp->mech_list_mic, list_mic());
    EXPECT_FALSE(resp->response_token);
    EXPECT_EQ(s.mech.state(), SpnegoMechanism::State::complete);
}

TEST(SpnegoMechanism, MitStyleServerWithoutMic) {
    Session s;
    ASSERT_TRUE(s.mech.step({}));
    auto last = s.mech.step(
        encode_resp({NegState::accept_completed, std::nullopt, ascii("K2"), std::nullopt}));
    ASSERT_THAT(last, Succeeded());
    EXPECT_TRUE(last->complete);
    EXPECT_TRUE(last->token.empty());
}

// NTLM-style: the inner context completes on our side with the server still incomplete; our
// token carries the MIC and counts as complete, and the server's confirmation comes later.
TEST(SpnegoMechanism, ServerConfirmsAfterOurMic) {
    Session s;
    ASSERT_TRUE(s.mech.step({}));
    auto ours = s.mech.step(
        encode_resp({NegState::accept_incomplete, KRB5_OID, ascii("K2"), std::nullopt}));
    ASSERT_THAT(ours, Succeeded());
    EXPECT_TRUE(ours->complete);
    auto resp = decode_resp(ours->token);
    ASSERT_THAT(resp, Succeeded());
    EXPECT_EQ(resp->mech_list_mic, list_mic());
    auto confirm = s.mech.step(
        encode_resp({NegState::accept_completed, std::nullopt, std::nullopt, list_mic()}));
    ASSERT_THAT(confirm, Succeeded());
    EXPECT_TRUE(confirm->token.empty());

    Session bad;
    ASSERT_TRUE(bad.mech.step({}));
    ASSERT_TRUE(bad.mech.step(
        encode_resp({NegState::accept_incomplete, std::nullopt, ascii("K2"), std::nullopt})));
    auto refused = bad.mech.step(
        encode_resp({NegState::reject, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_THAT(refused, FailedWith("server rejected the SPNEGO negotiation"));
}

TEST(SpnegoMechanism, KdcExchangeComesFirst) {
    Session s(true);
    auto first = s.mech.step({});
    ASSERT_THAT(first, Succeeded());
    EXPECT_TRUE(first->kdc_request);
    auto init = s.mech.kdc_reply({0, 0, 0, 0});
    ASSERT_THAT(init, Succeeded());
    EXPECT_FALSE(init->kdc_request);
    EXPECT_TRUE(decode_init(init->token));
}

TEST(SpnegoMechanism, ServerRefusals) {
    struct Case {
        NegTokenResp resp;
        const char* error;
    };
    const Case cases[] = {
        {{NegState::reject, std::nullopt, std::nullopt, std::nullopt},
         "server rejected the SPNEGO negotiation"},
        {{NegState::accept_completed, hex("06 01 00"), ascii("K2"), std::nullopt},
         "server chose a mechanism that was not offered"},
        {{NegState::accept_completed, std::nullopt, ascii("K2"), ascii("forged")},
         "SPNEGO mechListMIC: bad mic"},
        {{NegState::accept_completed, std::nullopt, ascii("??"), std::nullopt}, "unexpected token"},
        {{NegState::accept_incomplete, std::nullopt, std::nullopt, std::nullopt},
         "SPNEGO answer without a token"},
    };
    for (const auto& c : cases) {
        Session s;
        ASSERT_TRUE(s.mech.step({}));
        auto r = s.mech.step(encode_resp(c.resp));
        EXPECT_THAT(r, FailedWith(c.error));
        EXPECT_EQ(s.mech.state(), SpnegoMechanism::State::failed);
    }
}
