#include <gtest/gtest.h>

#include "auth/ntlm.hpp"
#include "errors/testing/matchers.hpp"
#include "ntlm_acceptor.hpp"
#include "test_util.hpp"

using errors::testing::FailedWith;
using errors::testing::Succeeded;

using namespace auth::ntlm;
using auth_test::ascii;
using auth_test::bytes;
using auth_test::hex;

namespace {

// The CHALLENGE_MESSAGE of the NTLMv2 example in MS-NLMP section 4.2.4.3.
const Bytes DOC_CHALLENGE = hex(
    "4e 54 4c 4d 53 53 50 00 02 00 00 00 0c 00 0c 00 38 00 00 00 33 82 8a e2 01 23 45 67 89 ab"
    "cd ef 00 00 00 00 00 00 00 00 24 00 24 00 44 00 00 00 06 00 70 17 00 00 00 0f 53 00 65 00"
    "72 00 76 00 65 00 72 00 02 00 0c 00 44 00 6f 00 6d 00 61 00 69 00 6e 00 01 00 0c 00 53 00"
    "65 00 72 00 76 00 65 00 72 00 00 00 00 00");
const std::array<std::uint8_t, 8> CLIENT_CHALLENGE{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
const Key RANDOM_SESSION_KEY = [] {
    Key k;
    k.fill(0x55);
    return k;
}();

}  // namespace

TEST(NtlmPrimitives, Md4KnownAnswers) {
    struct Case {
        const char* in;
        const char* digest;
    };
    const Case cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes(md4(ascii(c.in))), hex(c.digest)) << c.in;
}

TEST(NtlmPrimitives, Rc4KnownAnswers) {
    struct Case {
        const char* key;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
    };
    for (const auto& c : cases) EXPECT_EQ(Rc4(ascii(c.key)).apply(ascii(c.in)), hex(c.out));
    // The key stream continues across calls, as NTLM's sealing handle requires.
    Rc4 whole(ascii("Secret")), split(ascii("Secret"));
    Bytes a = split.apply(ascii("Attack ")), b = split.apply(ascii("at dawn"));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, whole.apply(ascii("Attack at dawn")));
}

TEST(NtlmPrimitives, Utf16) {
    EXPECT_EQ(*utf16le("Ab"), hex("41 00 62 00"));
    EXPECT_EQ(*utf16le("\xc3\xa9"), hex("e9 00"));                // é
    EXPECT_EQ(*utf16le("\xf0\x9f\x98\x80"), hex("3d d8 00 de"));  // U+1F600
    for (const char* bad : {"\xc3", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x28\xa1"})
        EXPECT_FALSE(utf16le(bad)) << bad;
    EXPECT_EQ(upper_utf16le(*utf16le("user\xc3\xa9\xd0\xb0")), *utf16le("USER\xc3\x89\xd0\x90"));
}

// MS-NLMP 4.2.2.1.2 and 4.2.4.1: NTOWFv1 and NTOWFv2 of the common inputs.
TEST(NtlmVectors, ResponseKeys) {
    EXPECT_EQ(bytes(md4(*utf16le("Password"))),
              hex("a4 f4 9c 40 65 10 bd ca b6 82 4e e7 c3 0f d8 52"));
    auto key = ntowfv2("Password", "User", "Domain");
    ASSERT_THAT(key, Succeeded());
    EXPECT_EQ(bytes(*key), hex("0c 86 8a 40 3b fd 7a 93 a3 00 1e f2 2e f0 2e 3f"));
    // The user name is upper-cased, the domain is not.
    EXPECT_EQ(*ntowfv2("Password", "user", "Domain"), *key);
    EXPECT_NE(*ntowfv2("Password", "User", "DOMAIN"), *key);
}

// Names beyond ASCII: the user name is upper-cased by Unicode's simple mapping (ł, č, ő, ş, ı,
// ς, ÿ, µ, ǆ included), the password and domain are not. The keys were computed a second way,
// by tools/ntlm-upper-case/ntowfv2_vectors.py (Python's str.upper, MD4 written out from
// RFC 1320, hmac).
TEST(NtlmVectors, NtowfUpperCase) {
    struct Case {
        const char* language;
        const char* user;
        const char* password;
        const char* domain;
        const char* key;
        const char* upper;  // the user name as it is hashed
    } cases[] = {
        {"Polish", "józef.żółć-łąka", "Hasło-Źdźbło1", "DOMENA", "166d9ed891f2a7d05a2cd3525cb5f5be",
         "JÓZEF.ŻÓŁĆ-ŁĄKA"},
        {"Czech", "jiří.šťastný-ďůň", "Heslo-Řeřicha2", "Doména",
         "cdcb44357061e472ebc8917433547591", "JIŘÍ.ŠŤASTNÝ-ĎŮŇ"},
        {"Hungarian", "győző.űrhajós", "Jelszó-Őz3", "TARTOMÁNY",
         "0830eb43f84ddde69ee1b81ca5dd90d6", "GYŐZŐ.ŰRHAJÓS"},
        {"Turkish", "ışıl.şahin-çağrı-iğde", "Parola-Şifre4", "ALAN",
         "998527e630c8d57a07d8822299823e2f", "IŞIL.ŞAHIN-ÇAĞRI-IĞDE"},
        {"Greek", "σωκράτης.ῥήτωρ-ς", "Κωδικός-Ω5", "ΤΟΜΕΑΣ", "7313fa36b94e9391ed22c7b08089306f",
         "ΣΩΚΡΆΤΗΣ.ῬΉΤΩΡ-Σ"},
        {"Latin-1 and beyond", "ÿvonne.µ-ǆ-ǅ", "Pässwörd-6", "CORP",
         "3b076578f29b9565747eff5e962c5ac5", "ŸVONNE.Μ-Ǆ-Ǆ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(upper_utf16le(*utf16le(c.user)), *utf16le(c.upper));
        auto key = ntowfv2(c.password, c.user, c.domain);
        ASSERT_THAT(key, Succeeded());
        EXPECT_EQ(bytes(*key), hex(c.key));
        // Typed in upper case already, the name gives the same key.
        EXPECT_EQ(*ntowfv2(c.password, c.upper, c.domain), *key);
    }
    // Code units without an upper case of their own stay as they are: ß, ΐ, digits, CJK,
    // and each half of a surrogate pair.
    const char* unchanged =
        "\xc3\x9f\xce\x90"
        "7\xe5\xad\x97\xf0\x90\x90\xa8";
    EXPECT_EQ(upper_utf16le(*utf16le(unchanged)), *utf16le(unchanged));
}

// MS-NLMP 4.2.4.2: the responses and the session base key for the example challenge.
TEST(NtlmVectors, Ntlmv2Response) {
    auto ch = decode_challenge(DOC_CHALLENGE);
    ASSERT_THAT(ch, Succeeded());
    EXPECT_EQ(ch->flags, 0xe28a8233u);
    EXPECT_EQ(ch->target_name, *utf16le("Server"));
    auto pairs = decode_av_pairs(ch->target_info);
    ASSERT_THAT(pairs, Succeeded());
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0], (AvPair{MSV_AV_NB_DOMAIN_NAME, *utf16le("Domain")}));
    EXPECT_EQ(encode_av_pairs(*pairs), ch->target_info);

    auto key = *ntowfv2("Password", "User", "Domain");
    Response r = compute_response(key, ch->server_challenge, CLIENT_CHALLENGE, 0, ch->target_info,
                                  false);
    EXPECT_EQ(Bytes(r.nt_response.begin(), r.nt_response.begin() + 16),
              hex("68 cd 0a b8 51 e5 1c 96 aa bc 92 7b eb ef 6a 1c"));
    EXPECT_EQ(r.lm_response, hex("86 c3 50 97 ac 9c ec 10 25 54 76 4a 57 cc cc 19"
                                 "aa aa aa aa aa aa aa aa"));
    EXPECT_EQ(bytes(r.session_base_key), hex("8d e4 0c ca db c1 4a 82 f1 5c b0 ad 0d e9 5c a3"));
    // The encrypted session key of 4.2.4.2.3.
    EXPECT_EQ(Rc4(r.session_base_key).apply(View(RANDOM_SESSION_KEY)),
              hex("c5 da d2 54 4f c9 79 90 94 ce 1c e9 0b c9 d0 3e"));
    // A server timestamp replaces the LMv2 response by zeros.
    EXPECT_EQ(
        compute_response(key, ch->server_challenge, CLIENT_CHALLENGE, 0, ch->target_info, true)
            .lm_response,
        Bytes(24, 0));
}

// MS-NLMP 4.2.4.4: keys, sealed data and signature of "Plaintext" with sequence number 0.
TEST(NtlmVectors, SealingAndSigning) {
    const std::uint32_t flags = 0xe28a8233;
    DirectionKeys keys = client_keys(RANDOM_SESSION_KEY, flags);
    EXPECT_EQ(Bytes(keys.sealing.view().begin(), keys.sealing.view().end()),
              hex("59 f6 00 97 3c c4 96 0a 25 48 0a 7c 19 6e 4c 58"));
    EXPECT_EQ(bytes(keys.signing), hex("47 88 dc 86 1b 47 82 f3 5d 43 fd 98 fe 1a 2d 39"));
    Sealer s(keys, flags);
    Bytes out = s.seal(*utf16le("Plaintext"));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16),
              hex("01 00 00 00 7f b3 8e c5 c5 5d 49 76 00 00 00 00"));
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()),
              hex("54 e5 01 65 bf 19 36 dc 99 60 20 c1 81 1b 0f 06 fb 5f"));
    // The receiving side reads it back with the same keys.
    Sealer r(keys, flags);
    auto plain = r.unseal(out);
    ASSERT_THAT(plain, Succeeded());
    EXPECT_EQ(*plain, *utf16le("Plaintext"));
}

TEST(NtlmMessages, NegotiateLayout) {
    Bytes n = encode_negotiate(CLIENT_FLAGS);
    ASSERT_EQ(n.size(), 40u);
    EXPECT_EQ(Bytes(n.begin(), n.begin() + 16), hex("4e544c4d5353500001000000 358208e2"));
}

TEST(NtlmMessages, ChallengeErrors) {
    struct Case {
        Bytes msg;
        const char* error;
    };
    Bytes bad_sig = DOC_CHALLENGE;
    bad_sig[0] = 'X';
    Bytes bad_type = DOC_CHALLENGE;
    bad_type[8] = 3;
    Bytes bad_info = DOC_CHALLENGE;
    bad_info[40] = 0x25;  // one byte past the end
    Bytes bad_name = DOC_CHALLENGE;
    bad_name[16] = 0xff;
    const Case cases[] = {
        {bad_sig, "not an NTLM message"},
        {bad_type, "unexpected NTLM message type 3"},
        {bad_info, "bad NTLM target information field"},
        {bad_name, "bad NTLM target name field"},
    };
    for (const auto& c : cases) {
        auto r = decode_challenge(c.msg);
        ASSERT_THAT(r, FailedWith(c.error));
    }
    for (std::size_t n = 0; n < 48; ++n) {
        auto r = decode_challenge(std::span(DOC_CHALLENGE).first(n));
        EXPECT_THAT(r, FailedWith("truncated NTLM message")) << n;
    }
    for (std::size_t n = 48; n < DOC_CHALLENGE.size(); ++n)
        EXPECT_FALSE(decode_challenge(std::span(DOC_CHALLENGE).first(n))) << n;
}

TEST(NtlmMessages, AvPairErrors) {
    for (const char* bad : {"", "02 00", "02 00 04 00 41 00", "02 00 02 00 41 00"})
        EXPECT_FALSE(decode_av_pairs(hex(bad))) << bad;
}

namespace {

struct Exchange {
    auth_test::NtlmAcceptor server;
    NtlmMechanism client;
    std::string refusal;

    explicit Exchange(std::string password = "Password", bool timestamp = true)
        : client(auth::Credentials{"User", auth::SecretText::from_text(password), "Domain"},
                 "srv.example", Inputs{CLIENT_CHALLENGE, RANDOM_SESSION_KEY, 0x01d0000000000000}) {
        server.with_timestamp = timestamp;
        auto neg = client.step({});
        EXPECT_TRUE(neg && !neg->complete);
        auto auth = client.step(server.make_challenge(neg->token));
        EXPECT_TRUE(auth && auth->complete);
        refusal = server.accept(auth->token);
    }
};

}  // namespace

TEST(NtlmMechanism, AuthenticateIsAcceptedWithMicAndTargetInfo) {
    for (bool timestamp : {true, false}) {
        Exchange x("Password", timestamp);
        ASSERT_EQ(x.refusal, "") << timestamp;
        EXPECT_EQ(x.client.state(), NtlmMechanism::State::complete);
        EXPECT_EQ(x.client.exported_session_key(), RANDOM_SESSION_KEY);
        bool mic_flag = false, target = false, bindings = false;
        for (const auto& p : x.server.client_pairs) {
            if (p.id == MSV_AV_FLAGS) mic_flag = p.value == hex("02 00 00 00");
            if (p.id == MSV_AV_TARGET_NAME) target = p.value == *utf16le("TERMSRV/srv.example");
            if (p.id == MSV_AV_CHANNEL_BINDINGS) bindings = true;
        }
        EXPECT_TRUE(mic_flag);
        EXPECT_TRUE(target);
        EXPECT_FALSE(bindings);
    }
}

TEST(NtlmMechanism, WrongPasswordIsRefusedByTheServer) {
    Exchange x("Passw0rd");
    EXPECT_EQ(x.refusal, "bad proof");
}

TEST(NtlmMechanism, SealingBothWaysAcrossSeveralMessages) {
    Exchange x;
    ASSERT_EQ(x.refusal, "");
    for (int i = 0; i < 3; ++i) {
        Bytes msg = ascii("message " + std::to_string(i));
        auto wrapped = x.client.wrap(msg);
        ASSERT_THAT(wrapped, Succeeded());
        auto got = x.server.recv->unseal(*wrapped);
        ASSERT_THAT(got, Succeeded()) << i;
        EXPECT_EQ(*got, msg);
        auto back = x.client.unwrap(x.server.send->seal(msg));
        ASSERT_THAT(back, Succeeded()) << i;
        EXPECT_EQ(*back, msg);
    }
    Bytes tampered = x.server.send->seal(ascii("abc"));
    tampered.back() ^= 1;
    auto bad = x.client.unwrap(tampered);
    EXPECT_THAT(bad, FailedWith("NTLM message signature does not match"));
    EXPECT_FALSE(x.client.unwrap(hex("01 00 00 00")));
}

TEST(NtlmMechanism, MicsBothWays) {
    Exchange x;
    ASSERT_EQ(x.refusal, "");
    auto mic = x.client.get_mic(ascii("list"));
    ASSERT_THAT(mic, Succeeded());
    EXPECT_TRUE(x.server.recv->verify(ascii("list"), *mic));
    auto sig = x.server.send->sign(ascii("list"));
    EXPECT_TRUE(x.client.verify_mic(ascii("list"), sig));
    EXPECT_FALSE(x.client.verify_mic(ascii("list"), sig));  // sequence number moved on
}

TEST(NtlmMechanism, RefusesWhatItCannotDo) {
    NtlmMechanism m(auth::Credentials{"u", "p", ""}, "s");
    EXPECT_FALSE(m.wrap(ascii("x")));
    ASSERT_TRUE(m.step({}));
    auth_test::NtlmAcceptor server;
    server.flags &= ~NEGOTIATE_EXTENDED_SESSIONSECURITY;
    auto r = m.step(server.make_challenge({}));
    EXPECT_THAT(r, FailedWith("NTLM server refused extended session security"));
    EXPECT_FALSE(m.step({}));
    EXPECT_FALSE(m.kdc_reply({}));
}

TEST(NtlmMechanism, ErrorsNeverCarryTheCredentials) {
    NtlmMechanism m(auth::Credentials{"alice", "s3cr\xff", "CORP"}, "s");
    ASSERT_TRUE(m.step({}));
    auth_test::NtlmAcceptor server;
    auto r = m.step(server.make_challenge({}));
    EXPECT_THAT(r, FailedWith("password is not valid UTF-8"));
}
