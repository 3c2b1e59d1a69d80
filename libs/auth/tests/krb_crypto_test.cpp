// The Kerberos crypto against the vectors the RFCs publish: n-fold (RFC 3961 A.1), PBKDF2
// string-to-key and CBC with ciphertext stealing (RFC 3962 B), and the whole of RFC 8009's
// appendix (string-to-key, key derivation, encryption, checksums). RFC 4757 publishes none;
// its string-to-key is the NT hash, checked against the MS-NLMP value, and its messages
// against MIT's KDC in the exchange tests.

#include <gtest/gtest.h>

#include <string>

#include "errors/testing/matchers.hpp"
#include "krb/crypto.hpp"
#include "test_util.hpp"

using errors::testing::Succeeded;

namespace {

using auth_test::ascii;
using auth_test::hex;
using namespace auth::krb;

using B = std::vector<std::uint8_t>;

B bytes(const Secret& s) { return B(s.view().begin(), s.view().end()); }

struct NfoldCase {
    const char* in;
    std::size_t bits;
    const char* out;
};

TEST(KrbCrypto, NfoldVectors) {
    const NfoldCase cases[] = {
        {"012345", 64, "be072631276b1955"},
        {"password", 56, "78a07b6caf85fa"},
        {"Rough Consensus, and Running Code", 64, "bb6ed30870b7f0e0"},
        {"password", 168, "59e4a8ca7c0385c3c37b3f6d2000247cb6e6bd5b3e"},
        {"MASSACHVSETTS INSTITVTE OF TECHNOLOGY", 192,
         "db3b0d8f0b061e603282b308a50841229ad798fab9540c1b"},
        {"Q", 168, "518a54a215a8452a518a54a215a8452a518a54a215"},
        {"ba", 168, "fb25d531ae8974499f52fd92ea9857c4ba24cf297e"},
        {"kerberos", 64, "6b65726265726f73"},
        {"kerberos", 128, "6b65726265726f737b9b5b2b93132b93"},
        {"kerberos", 168, "8372c236344e5f1550cd0747e15d62ca7a5a3bcea4"},
        {"kerberos", 256, "6b65726265726f737b9b5b2b93132b935c9bdcdad95c9899c4cae4dee6d6cae4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nfold(ascii(c.in), c.bits / 8), hex(c.out)) << c.bits << "-fold " << c.in;
}

struct S2kCase {
    std::int32_t enctype;
    std::string password;
    std::string salt;
    std::uint32_t iterations;  // 0: the type's default
    const char* key;
};

std::string x(std::size_t n) { return std::string(n, 'X'); }

TEST(KrbCrypto, StringToKeyVectors) {
    const std::string gclef = "\xf0\x9d\x84\x9e";
    const std::string binary_salt("\x12\x34\x56\x78\x78\x56\x34\x12", 8);
    const std::string rfc8009_salt =
        "\x10\xdf\x9d\xd7\x83\xe5\xbc\x8a\xce\xa1\x73\x0e\x74\x35\x5f\x61"
        "ATHENA.MIT.EDUraeburn";
    constexpr std::int32_t A128 = 17, A256 = 18;
    const S2kCase cases[] = {
        // RFC 3962 appendix B.
        {A128, "password", "ATHENA.MIT.EDUraeburn", 1, "42263c6e89f4fc28b8df68ee09799f15"},
        {A256, "password", "ATHENA.MIT.EDUraeburn", 1,
         "fe697b52bc0d3ce14432ba036a92e65bbb52280990a2fa27883998d72af30161"},
        {A128, "password", "ATHENA.MIT.EDUraeburn", 2, "c651bf29e2300ac27fa469d693bdda13"},
        {A256, "password", "ATHENA.MIT.EDUraeburn", 2,
         "a2e16d16b36069c135d5e9d2e25f896102685618b95914b467c67622225824ff"},
        {A128, "password", "ATHENA.MIT.EDUraeburn", 1200, "4c01cd46d632d01e6dbe230a01ed642a"},
        {A256, "password", "ATHENA.MIT.EDUraeburn", 1200,
         "55a6ac740ad17b4846941051e1e8b0a7548d93b0ab30a8bc3ff16280382b8c2a"},
        {A128, "password", binary_salt, 5, "e9b23d52273747dd5c35cb55be619d8e"},
        {A256, "password", binary_salt, 5,
         "97a4e786be20d81a382d5ebc96d5909cabcdadc87ca48f574504159f16c36e31"},
        {A128, x(64), "pass phrase equals block size", 1200, "59d1bb789a828b1aa54ef9c2883f69ed"},
        {A256, x(64), "pass phrase equals block size", 1200,
         "89adee3608db8bc71f1bfbfe459486b05618b70cbae22092534e56c553ba4b34"},
        {A128, x(65), "pass phrase exceeds block size", 1200, "cb8005dc5f90179a7f02104c0018751d"},
        {A256, x(65), "pass phrase exceeds block size", 1200,
         "d78c5c9cb872a8c9dad4697f0bb5b2d21496c82beb2caeda2112fceea057401b"},
        {A128, gclef, "EXAMPLE.COMpianist", 50, "f149c1f2e154a73452d43e7fe62a56e5"},
        {A256, gclef, "EXAMPLE.COMpianist", 50,
         "4b6d9839f84406df1f09cc166db4b83c571848b784a3d6bdc346589a3e393f9e"},
        // RFC 8009 appendix A, at the type's default count of 32768.
        {19, "password", rfc8009_salt, 0, "089bca48b105ea6ea77ca5d2f39dc5e7"},
        {20, "password", rfc8009_salt, 0,
         "45bd806dbf6a833a9cffc1c94589a222367a79bc21c413718906e9f578a78467"},
        // RFC 4757: the NT hash (MS-NLMP's value for "Password").
        {23, "Password", "ignored", 0, "a4f49c406510bdcab6824ee7c30fd852"},
    };
    for (const auto& c : cases) {
        B params = {std::uint8_t(c.iterations >> 24), std::uint8_t(c.iterations >> 16),
                    std::uint8_t(c.iterations >> 8), std::uint8_t(c.iterations)};
        auto key = c.iterations ? string_to_key(c.enctype, c.password, c.salt, View(params))
                                : string_to_key(c.enctype, c.password, c.salt);
        ASSERT_THAT(key, Succeeded());
        EXPECT_EQ(key->enctype, c.enctype);
        EXPECT_EQ(bytes(key->value), hex(c.key))
            << enctype_name(c.enctype) << " " << c.salt << " " << c.iterations;
    }
}

TEST(KrbCrypto, StringToKeyRefusesBadParameters) {
    const B three = {0, 0, 1};
    const B zero = {0, 0, 0, 0};
    const B huge = {0xff, 0xff, 0xff, 0xff};
    for (const B& p : {three, zero, huge}) EXPECT_FALSE(string_to_key(18, "p", "s", View(p)));
    EXPECT_FALSE(string_to_key(1, "p", "s"));  // DES is never offered
}

TEST(KrbCrypto, CiphertextStealingVectors) {
    const B key = ascii("chicken teriyaki");
    const B input = ascii("I would like the General Gau's Chicken, please, and wonton soup.");
    struct Case {
        std::size_t len;
        const char* out;
    };
    const Case cases[] = {
        {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
        {32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
        {47,
         "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e"
         "39312523a78662d5be7fcbcc98ebf5"},
        {48,
         "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd8"
         "39312523a78662d5be7fcbcc98ebf5a8"},
        {64,
         "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a8"
         "4807efe836ee89a526730dbc2f7bc8409dad8bbb96c4cdc03bc103e1a194bbd8"},
    };
    for (const auto& c : cases) {
        const View plain = View(input).first(c.len);
        auto ct = detail::cts_encrypt(key, plain);
        ASSERT_THAT(ct, Succeeded());
        EXPECT_EQ(*ct, hex(c.out)) << c.len;
        auto back = detail::cts_decrypt(key, *ct);
        ASSERT_THAT(back, Succeeded());
        EXPECT_EQ(*back, B(plain.begin(), plain.end())) << c.len;
    }
    EXPECT_FALSE(detail::cts_encrypt(key, View(input).first(15)));
}

TEST(KrbCrypto, Rfc8009KeyDerivation) {
    struct Case {
        std::int32_t enctype;
        const char* base;
        const char* kc;
        const char* ke;
        const char* ki;
    };
    const Case cases[] = {
        {19, "3705d96080c17728a0e800eab6e0d23c", "b31a018a48f54776f403e9a396325dc3",
         "9b197dd1e8c5609d6e67c3e37c62c72e", "9fda0e56ab2d85e1569a688696c26a6c"},
        {20, "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52",
         "ef5718be86cc84963d8bbb5031e9f5c4ba41f28faf69e73d",
         "56ab22bee63d82d7bc5227f6773f8ea7a5eb1c825160c38312980c442e5c7e49",
         "69b16514e3cd8e56b82010d5c73012b622c4d00ffc23ed1f"},
    };
    for (const auto& c : cases) {
        const Key base{c.enctype, Secret(hex(c.base))};
        EXPECT_EQ(bytes(*detail::derive(base, 2, 0x99)), hex(c.kc));
        EXPECT_EQ(bytes(*detail::derive(base, 2, 0xAA)), hex(c.ke));
        EXPECT_EQ(bytes(*detail::derive(base, 2, 0x55)), hex(c.ki));
    }
}

TEST(KrbCrypto, Rfc8009Encryption) {
    struct Case {
        std::int32_t enctype;
        const char* base;
        std::size_t plain_len;
        const char* confounder;
        const char* ciphertext;
    };
    const char* b128 = "3705d96080c17728a0e800eab6e0d23c";
    const char* b256 = "6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52";
    const Case cases[] = {
        {19, b128, 0, "7e5895eaf2672435bad817f545a37148",
         "ef85fb890bb8472f4dab20394dca781dad877eda39d50c870c0d5a0a8e48c718"},
        {19, b128, 6, "7bca285e2fd4130fb55b1a5c83bc5b24",
         "84d7f30754ed987bab0bf3506beb09cfb55402cef7e6877ce99e247e52d16ed4421dfdf8976c"},
        {19, b128, 16, "56ab21713ff62c0a1457200f6fa9948f",
         "3517d640f50ddc8ad3628722b3569d2ae07493fa8263254080ea65c1008e8fc2"
         "95fb4852e7d83e1e7c48c37eebe6b0d3"},
        {19, b128, 21, "a7a4e29a4728ce10664fb64e49ad3fac",
         "720f73b18d9859cd6ccb4346115cd336c70f58edc0c4437c5573544c31c813bc"
         "e1e6d072c186b39a413c2f92ca9b8334a287ffcbfc"},
        {20, b256, 0, "f764e9fa15c276478b2c7d0c4e5f58e4",
         "41f53fa5bfe7026d91faf9be959195a058707273a96a40f0a01960621ac612748b9bbfbe7eb4ce3c"},
        {20, b256, 6, "b80d3251c1f6471494256ffe712d0b9a",
         "4ed7b37c2bcac8f74f23c1cf07e62bc7b75fb3f637b9f559c7f664f69eab7b60"
         "92237526ea0d1f61cb20d69d10f2"},
        {20, b256, 16, "53bf8a0d105265d4e276428624ce5e63",
         "bc47ffec7998eb91e8115cf8d19dac4bbbe2e163e87dd37f49beca92027764f6"
         "8cf51f14d798c2273f35df574d1f932e40c4ff255b36a266"},
        {20, b256, 21, "763e65367e864f02f55153c7e3b58af1",
         "40013e2df58e8751957d2878bcd2d6fe101ccfd556cb1eae79db3c3ee86429f2"
         "b2a602ac86fef6ecb647d6295fae077a1feb517508d2c16b4192e01f62"},
    };
    B plain(21);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i);
    for (const auto& c : cases) {
        const Key key{c.enctype, Secret(hex(c.base))};
        const View p = View(plain).first(c.plain_len);
        const B conf = hex(c.confounder);
        auto ct = encrypt(key, 2, p, View(conf));
        ASSERT_THAT(ct, Succeeded());
        EXPECT_EQ(*ct, hex(c.ciphertext)) << c.enctype << " " << c.plain_len;
        auto back = decrypt(key, 2, *ct);
        ASSERT_THAT(back, Succeeded());
        EXPECT_EQ(*back, B(p.begin(), p.end()));
    }
}

TEST(KrbCrypto, Rfc8009Checksums) {
    B plain(21);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i);
    const Key k128{19, Secret(hex("3705d96080c17728a0e800eab6e0d23c"))};
    const Key k256{20,
                   Secret(hex("6d404d37faf79f9df0d33568d320669800eb4836472ea8a026d16b7182460c52"))};
    EXPECT_EQ(*checksum(k128, 2, plain), hex("d78367186643d67b411cba9139fc1dee"));
    EXPECT_EQ(*checksum(k256, 2, plain), hex("45ee791567eefca37f4ac1e0222de80d43c3bfa06699672a"));
    EXPECT_TRUE(*verify_checksum(k128, 2, 19, plain, hex("d78367186643d67b411cba9139fc1dee")));
    EXPECT_FALSE(*verify_checksum(k128, 3, 19, plain, hex("d78367186643d67b411cba9139fc1dee")));
    EXPECT_FALSE(verify_checksum(k128, 2, 16, plain, hex("d78367186643d67b411cba9139fc1dee")));
}

// Every type: a round trip, and a ciphertext that was altered, cut, or made under another
// usage or key is refused with the integrity text.
TEST(KrbCrypto, EveryTypeRefusesAlteredCiphertext) {
    const B plain = ascii("an EncKDCRepPart, or anything else of some length");
    for (Enctype type : OFFERED_ENCTYPES) {
        const auto t = std::int32_t(type);
        auto key = random_key(t);
        auto other = random_key(t);
        ASSERT_TRUE(key && other);
        auto ct = encrypt(*key, 3, plain);
        ASSERT_THAT(ct, Succeeded()) << enctype_name(t);
        ASSERT_EQ(*decrypt(*key, 3, *ct), plain) << enctype_name(t);
        for (std::size_t at : {std::size_t(0), ct->size() / 2, ct->size() - 1}) {
            B bad = *ct;
            bad[at] ^= 0x01;
            auto r = decrypt(*key, 3, bad);
            ASSERT_FALSE(r) << enctype_name(t) << " byte " << at;
            EXPECT_NE(r.error().one_line().find("integrity check failed"), std::string::npos);
        }
        EXPECT_FALSE(decrypt(*key, 4, *ct)) << enctype_name(t);
        EXPECT_FALSE(decrypt(*other, 3, *ct)) << enctype_name(t);
        for (std::size_t len = 0; len < 30; ++len)
            EXPECT_FALSE(decrypt(*key, 3, View(*ct).first(std::min(len, ct->size() - 1))));
        auto sum = checksum(*key, 6, plain);
        ASSERT_THAT(sum, Succeeded());
        EXPECT_TRUE(*verify_checksum(*key, 6, checksum_type(t), plain, *sum));
        EXPECT_FALSE(*verify_checksum(*other, 6, checksum_type(t), plain, *sum));
    }
}

}  // namespace
