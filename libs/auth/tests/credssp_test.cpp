/*
 * Checks the CredSSP codecs and the client against the DER they must produce and the server they
 * must satisfy. TSRequest and TSCredentials are compared with hand-written DER, round-tripped, and
 * fed every truncation and several malformed fields, alongside the nonce hashes and the NTSTATUS
 * texts. The later tests drive CredsspClient straight against FakeServer, with no stream in
 * between. Each client message goes to FakeServer::answer and each answer goes back to
 * CredsspClient::step, until a message expects no reply, and the outcome is judged by what the
 * server ends up holding as delegated credentials.
 */
#include <gtest/gtest.h>

#include "auth/credssp.hpp"
#include "auth/logon_name.hpp"
#include "auth/ntlm.hpp"
#include "credssp_fake_server.hpp"
#include "errors/testing/matchers.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::FailedWith;
using errors::testing::Succeeded;
using errors::testing::SucceededWith;

using namespace auth::credssp;
using auth_test::ascii;
using auth_test::hex;

// Fields left unset take their defaults, so the version element is a0 03 02 01 06 unless a case
// sets it; present fields follow in tag order a0 to a5.
TEST(TsRequest, EncodingsByHand) {
    struct Case {
        TsRequest req;
        const char* der;
    };
    TsRequest nego;
    nego.nego_tokens = {hex("01 02")};
    TsRequest error;
    error.version = 3;
    error.error_code = 0xC000006D;
    TsRequest proof;
    proof.pub_key_auth = hex("aa");
    proof.client_nonce = hex("bb bb");
    TsRequest auth;
    auth.version = 2;
    auth.auth_info = hex("cc");
    const Case cases[] = {
        {nego, "30 11 a0 03 02 01 06 a1 0a 30 08 30 06 a0 04 04 02 01 02"},
        {error, "30 0d a0 03 02 01 03 a4 06 02 04 c0 00 00 6d"},
        {proof, "30 10 a0 03 02 01 06 a3 03 04 01 aa a5 04 04 02 bb bb"},
        {auth, "30 0a a0 03 02 01 02 a2 03 04 01 cc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.req), hex(c.der));
        auto back = decode_ts_request(hex(c.der));
        ASSERT_THAT(back, Succeeded()) << c.der;
        // Re-encoding what was decoded must give back the same bytes, so nothing is lost or
        // reordered by the decoder.
        EXPECT_EQ(encode(*back), hex(c.der));
    }
    // The four content bytes have the top bit set, which in DER two's complement is negative, yet
    // the decoded errorCode must still equal the unsigned 0xC000006D.
    auto e = decode_ts_request(hex("30 0d a0 03 02 01 03 a4 06 02 04 c0 00 00 6d"));
    ASSERT_TRUE(e && e->error_code);
    EXPECT_EQ(*e->error_code, 0xC000006Du);
}

// The 300-byte token pushes the message past 255 bytes, so its header is 30 82 followed by two
// length bytes.
TEST(TsRequest, RoundTripAndEveryTruncation) {
    TsRequest all;
    all.nego_tokens = {Bytes(300, 0x11), hex("22")};
    all.auth_info = Bytes(20, 0x33);
    all.pub_key_auth = Bytes(48, 0x44);
    all.error_code = 0x80090302;
    all.client_nonce = Bytes(32, 0x55);
    const Bytes enc = encode(all);
    auto back = decode_ts_request(enc);
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(back->nego_tokens, all.nego_tokens);
    EXPECT_EQ(back->auth_info, all.auth_info);
    EXPECT_EQ(back->pub_key_auth, all.pub_key_auth);
    EXPECT_EQ(back->error_code, all.error_code);
    EXPECT_EQ(back->client_nonce, all.client_nonce);
    for (std::size_t n = 0; n < enc.size(); ++n) {
        EXPECT_THAT(decode_ts_request(std::span(enc).first(n)), Failed()) << n;
        // Because that header is 4 bytes long, ts_request_size reports "need more" (nullopt) for
        // prefixes of 0 to 3 bytes and the full length from 4 bytes on, while decoding every
        // prefix still fails.
        const auto want = n >= 4 ? std::optional(enc.size()) : std::nullopt;
        EXPECT_THAT(ts_request_size(std::span(enc).first(n)), SucceededWith(want)) << n;
    }
    // One extra zero byte after a complete message must be refused rather than ignored.
    Bytes longer = enc;
    longer.push_back(0);
    auto trailing = decode_ts_request(longer);
    EXPECT_THAT(trailing, FailedWith("TSRequest: bytes after the message"));
    // A first tag other than SEQUENCE (0x02 here) makes the size probe fail outright instead of
    // asking for more bytes.
    EXPECT_FALSE(ts_request_size(hex("02 01 00")));
}

TEST(TsRequest, MalformedFields) {
    struct Case {
        const char* der;
        const char* error;
    };
    // Each error names the field it was reading. The errorCode row carries five content bytes, 01
    // 00 00 00 00, which is 2^32 and does not fit in 32 bits.
    const Case cases[] = {
        {"30 00", "TSRequest version: missing DER element 0xa0"},
        {"30 05 a0 03 04 01 06", "TSRequest version: unexpected DER tag 0x04 (expected 0x02)"},
        {"30 09 a0 03 02 01 06 a1 02 30 01", "TSRequest negoTokens: truncated DER element"},
        {"30 09 a0 03 02 01 06 a7 02 04 00", "TSRequest: unexpected DER element 0xa7"},
        {"30 0e a0 03 02 01 06 a4 07 02 05 01 00 00 00 00", "TSRequest errorCode out of range"},
    };
    for (const auto& c : cases) {
        auto r = decode_ts_request(hex(c.der));
        EXPECT_THAT(r, FailedWith(c.error)) << c.der;
    }
}

// credType is 1 and the inner TSPasswordCreds holds domain, user and password in that order, each
// as UTF-16LE, so "D" is encoded as 44 00.
TEST(TsCredentials, PasswordCredsInUtf16) {
    auto enc = encode_ts_credentials({"u", "D"}, "p");
    ASSERT_THAT(enc, Succeeded());
    EXPECT_EQ(Bytes(enc->view().begin(), enc->view().end()),
              hex("30 1d a0 03 02 01 01 a1 16 04 14 30 12 a0 04 04 02 44 00"
                  "a1 04 04 02 75 00 a2 04 04 02 70 00"));
    auto back = decode_ts_credentials(enc->view());
    ASSERT_THAT(back, Succeeded());
    EXPECT_EQ(back->user, "u");
    EXPECT_EQ(back->password, "p");
    // Texts beyond ASCII come back whole.
    auto wide = encode_ts_credentials({"\xc5\x81ukasz", "D\xc3\xb6m"}, "p\xc3\xa4ss");
    ASSERT_THAT(wide, Succeeded());
    auto wide_back = decode_ts_credentials(wide->view());
    ASSERT_THAT(wide_back, Succeeded());
    EXPECT_EQ(wide_back->user, "\xc5\x81ukasz");
    EXPECT_EQ(wide_back->domain, "D\xc3\xb6m");
    EXPECT_EQ(wide_back->password, "p\xc3\xa4ss");
    EXPECT_EQ(back->domain, "D");
    // Every strict prefix of the encoding must fail to decode.
    for (std::size_t n = 0; n < enc->size(); ++n)
        EXPECT_FALSE(decode_ts_credentials(enc->view().first(n))) << n;
    // An empty domain is an empty OCTET STRING, not an absent field.
    auto empty = encode_ts_credentials({"u", ""}, "p");
    ASSERT_THAT(empty, Succeeded());
    const Bytes empty_domain = hex("a0 02 04 00");
    const auto e = empty->view();
    EXPECT_NE(std::search(e.begin(), e.end(), empty_domain.begin(), empty_domain.end()), e.end());
}

// The hash is 32 bytes long and depends on both the direction and the nonce: changing either one
// changes the result.
TEST(CredsspHashes, DirectionsDiffer) {
    const Bytes nonce(32, 1), key = hex("30 0a 02 03 01 00 01 02 03 01 00 01");
    EXPECT_EQ(client_server_hash(nonce, key).size(), 32u);
    EXPECT_NE(client_server_hash(nonce, key), server_client_hash(nonce, key));
    EXPECT_NE(client_server_hash(nonce, key), client_server_hash(Bytes(32, 2), key));
}

// A known status gets its name with the hex value in brackets; an unknown one gets only the hex
// value.
TEST(CredsspErrors, NtstatusTexts) {
    EXPECT_EQ(ntstatus_text(0xC000006D), "STATUS_LOGON_FAILURE (0xC000006D)");
    EXPECT_EQ(ntstatus_text(0xC0000001), "0xC0000001");
}

using auth_test::FakeServer;
using auth_test::PUBLIC_KEY;

namespace {

// errors holds at most one line, because run returns as soon as a step fails.
struct Outcome {
    std::vector<std::string> errors;
    bool done = false;
};

// The password is set into creds before the default mechanism is built, so the NTLM mechanism and
// the delegated credentials both carry it.
Outcome run(FakeServer& server, std::string password = "Password",
            std::unique_ptr<auth::Mechanism> mechanism = nullptr,
            auth::Credentials creds = {"User", "", "Domain"}) {
    creds.password = auth::SecretText::from_text(password);
    if (!mechanism) mechanism = std::make_unique<auth::ntlm::NtlmMechanism>(creds, "srv");
    CredsspClient client(creds.clone(), PUBLIC_KEY, std::move(mechanism));
    Outcome r;
    // An empty input starts the exchange and yields the client's first message.
    auto s = client.step({});
    for (int round = 0; round < 5; ++round) {
        if (!s) {
            r.errors.push_back(s.error().one_line());
            return r;
        }
        EXPECT_EQ(s->kind, Step::Kind::send);
        Bytes answer = server.answer(s->message);
        // The message that expects no reply carries the credentials; the server must answer it
        // with nothing, and the client must then report done.
        if (!s->expects_reply) {
            EXPECT_TRUE(answer.empty());
            r.done = client.done();
            return r;
        }
        s = client.step(answer);
    }
    // An NTLM exchange needs three client messages, so reaching five rounds means the loop never
    // ended.
    ADD_FAILURE() << "exchange did not end";
    return r;
}

}  // namespace

// Servers at version 5 and above check nonce hashes, while lower versions echo the public key with
// its first byte incremented, so both proof paths are covered.
TEST(CredsspClient, DelegatesTheCredentialsAtEveryServerVersion) {
    for (std::int64_t version : {2, 3, 4, 5, 6, 7}) {
        FakeServer server;
        server.version = version;
        Outcome r = run(server);
        // gtest builds the streamed message only when a check fails, so at(0) runs only when there
        // is an error to show.
        EXPECT_TRUE(r.errors.empty()) << version << ": " << r.errors.at(0);
        EXPECT_TRUE(r.done) << version;
        ASSERT_TRUE(server.delegated) << version;
        EXPECT_EQ(server.delegated->user, "User");
        EXPECT_EQ(server.delegated->domain, "Domain");
        EXPECT_EQ(server.delegated->password, "Password");
    }
}

// Each form of user name as NTLM sends it in its AUTHENTICATE message (the acceptor checks the
// user and domain fields and the proof made with them) and as CredSSP delegates it.
TEST(CredsspClient, NameFormsReachTheAuthenticateAndTheDelegatedNames) {
    // The sent fields tell the acceptor which user and domain to expect. Although the client is
    // given the raw name and domain, the delegated names must come out in the split form.
    struct Case {
        const char* user;
        const char* domain;
        const char* sent_user;
        const char* sent_domain;
    } cases[] = {
        {"DOM\\alice", "", "alice", "DOM"},
        {"DOM\\alice", "OTHER", "alice", "DOM"},
        {"alice", "DOM", "alice", "DOM"},
        // The acceptor's CHALLENGE names the computer SERVER.
        {".\\alice", "DOM", "alice", "SERVER"},
        {"alice@corp.example.test", "DOM", "alice@corp.example.test", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.domain);
        FakeServer server;
        server.ntlm.user = c.sent_user;
        server.ntlm.domain = c.sent_domain;
        // Only the NTLM part of the split name reaches the mechanism; the client itself receives
        // the unsplit user and domain.
        const auth::LogonName name = auth::split_logon_name(c.user, c.domain);
        Outcome r = run(server, "Password",
                        std::make_unique<auth::ntlm::NtlmMechanism>(name.ntlm, "Password", "srv"),
                        {c.user, "", c.domain});
        EXPECT_TRUE(r.errors.empty()) << r.errors.at(0);
        ASSERT_TRUE(server.delegated);
        EXPECT_EQ(server.delegated->user, c.sent_user);
        EXPECT_EQ(server.delegated->domain, c.sent_domain);
        EXPECT_EQ(server.delegated->password, "Password");
    }
}

TEST(CredsspClient, ServerFailuresBecomeErrorsWithoutSecrets) {
    struct Case {
        const char* name;
        void (*setup)(FakeServer&);
        std::string password;
        const char* error;
    };
    // The legacy row takes the version-3 echo path through FakeServer, so a wrong proof is caught
    // without any nonce.
    const Case cases[] = {
        {"wrong password", [](FakeServer&) {}, "Wr0ngPassword",
         "server refused the authentication: STATUS_LOGON_FAILURE (0xC000006D)"},
        {"bad proof", [](FakeServer& s) { s.wrong_proof = true; }, "Password",
         "server public key proof does not match"},
        {"legacy bad proof",
         [](FakeServer& s) {
             s.version = 3;
             s.wrong_proof = true;
         },
         "Password", "server public key proof does not match"},
        {"no proof", [](FakeServer& s) { s.omit_proof = true; }, "Password",
         "server sent no public key proof"},
    };
    for (const auto& c : cases) {
        FakeServer server;
        c.setup(server);
        Outcome r = run(server, c.password);
        ASSERT_EQ(r.errors.size(), 1u) << c.name;
        EXPECT_EQ(r.errors[0], c.error) << c.name;
        // Error texts must never contain the password the case used.
        EXPECT_EQ(r.errors[0].find(c.password), std::string::npos);
        EXPECT_FALSE(server.delegated) << c.name;
    }
}

TEST(CredsspClient, BadServerMessages) {
    auth::Credentials creds{"User", "Password", "Domain"};
    {
        CredsspClient early(creds.clone(), PUBLIC_KEY,
                            std::make_unique<auth::ntlm::NtlmMechanism>(creds, "srv"));
        // step_request before any step has started the exchange must be refused.
        auto r = early.step_request(TsRequest{});
        EXPECT_THAT(r, FailedWith("CredSSP exchange not started"));
    }
    struct Case {
        const char* der;
        const char* error;
    };
    // The rows cover, in order: a reply with no tokens; an unsupported version; a non-SEQUENCE
    // message; an empty negoTokens list, which counts the same as none; and an empty token, which
    // gets as far as NTLM decoding.
    const Case cases[] = {
        {"30 05 a0 03 02 01 06", "server sent no authentication token"},
        {"30 05 a0 03 02 01 01", "unsupported CredSSP version 1"},
        {"04 00", "not a TSRequest"},
        {"30 09 a0 03 02 01 06 a1 02 30 00", "server sent no authentication token"},
        {"30 0f a0 03 02 01 06 a1 08 30 06 30 04 a0 02 04 00",
         "NTLM challenge: truncated NTLM message"},
    };
    for (const auto& c : cases) {
        CredsspClient client(creds.clone(), PUBLIC_KEY,
                             std::make_unique<auth::ntlm::NtlmMechanism>(creds, "srv"));
        ASSERT_TRUE(client.step({}));
        auto r = client.step(hex(c.der));
        EXPECT_THAT(r, FailedWith(c.error)) << c.der;
        // After one bad message the client stays failed, and feeding the same message again also
        // fails.
        EXPECT_EQ(client.state(), CredsspClient::State::failed);
        EXPECT_FALSE(client.step(hex(c.der)));
    }
}
