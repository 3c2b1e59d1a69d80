/*
 * Tests the licensing PDU codecs and the client side of the license exchange. Server and client
 * messages are encoded, decoded back and compared, and every shorter prefix of the bytes must be
 * refused. RC4 is checked against a known answer. A locally generated RSA key plays the server: it
 * builds a certificate in the proprietary form and decrypts the client's premaster secret, so the
 * test can derive the same keys and check each MAC and RC4 payload the client sends. The failure
 * cases cover a server error message, an unreadable certificate, a wrong challenge MAC and a
 * message that arrives out of order.
 */
#include "rdp/pdu/licensing.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "errors/testing/matchers.hpp"
#include "rdp/connector/license_exchange.hpp"
#include "rdp/pdu/bytes.hpp"
#include "test_util.hpp"

using errors::testing::Failed;
using errors::testing::Succeeded;

using namespace rdp::pdu;
using rdp::test::hex;

TEST(Licensing, ServerMessagesRoundTrip) {
    ServerLicenseRequest req;
    req.server_random.fill(0x42);
    req.product = {0x60000, {'M', 0, 'S', 0}, {'A', 0}};
    req.key_exchange_list.data = {1, 0, 0, 0};
    req.server_certificate.data = {1, 2, 3};
    req.scopes = {LicenseBlob{BB_SCOPE_BLOB, {'s', 0}}};
    ServerPlatformChallenge ch{0, LicenseBlob{BB_ANY_BLOB, {9, 9, 9}}, {}};
    ch.mac.fill(0x11);
    ServerNewLicense lic{true, LicenseBlob{BB_ENCRYPTED_DATA_BLOB, {5, 6}}, {}};
    // One value of each server message kind, so every alternative of ServerLicensePdu makes the
    // round trip.
    for (const ServerLicensePdu& p :
         {ServerLicensePdu{req}, ServerLicensePdu{ch}, ServerLicensePdu{lic},
          ServerLicensePdu{LicenseErrorMessage{}}}) {
        auto bytes = encode_server_license(p);
        auto back = decode_server_license(bytes);
        ASSERT_THAT(back, Succeeded());
        EXPECT_EQ(*back, p);
        // Each truncated prefix must fail, so no field may be read past the end of the input.
        rdp::test::expect_every_prefix_fails(bytes, decode_server_license);
    }
    // A four-byte input that holds no complete message must be refused.
    EXPECT_THAT(decode_server_license(hex("42 03 04 00")), Failed());
    // A scope count far beyond the bytes present.
    auto bytes = encode_server_license(req);
    // Counting back from the end passes over the one two-byte scope blob and its type and length,
    // landing in the scope count. The count then names far more scopes than there are bytes, and
    // the decoder must fail rather than read on.
    bytes[bytes.size() - 9] = 0xFF;
    EXPECT_THAT(decode_server_license(bytes), Failed());
}

TEST(Licensing, ClientMessagesRoundTrip) {
    ClientNewLicenseRequest req;
    req.client_random.fill(7);
    req.encrypted_premaster_secret.data = std::vector<std::uint8_t>(72, 1);
    req.user_name = "alice";
    req.machine_name = "Torvanel";
    ClientPlatformChallengeResponse rsp;
    rsp.encrypted_response.data = {1, 2};
    rsp.encrypted_hwid.data = std::vector<std::uint8_t>(20, 3);
    // Both client message kinds take the same round trip.
    for (const ClientLicensePdu& p : {ClientLicensePdu{req}, ClientLicensePdu{rsp}}) {
        auto bytes = encode_client_license(p);
        auto back = decode_client_license(bytes);
        ASSERT_THAT(back, Succeeded());
        EXPECT_EQ(*back, p);
    }
}

TEST(Licensing, Rc4KnownAnswer) {
    // The classic RC4 test vector: key "Key", plaintext "Plaintext".
    const std::string key = "Key", text = "Plaintext";
    // rc4 takes the key first and the data second; reinterpret_cast lets the string characters be
    // viewed as bytes.
    auto out = rc4(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(out, hex("bb f3 16 e8 d9 40 af 0a d3"));
}

namespace {

// Test RSA server key, with the modulus and private exponent kept as big-endian bytes for building
// a certificate and for raw decryption.
struct ServerKey {
    // Owns the generated key and frees it with EVP_PKEY_free.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    // Big-endian, as BN_bn2bin writes it; 64 bytes for the 512-bit key generated here.
    std::vector<std::uint8_t> modulus_be;
    // Private exponent, kept so decrypt can do modular exponentiation directly, with no padding
    // scheme.
    std::vector<std::uint8_t> d_be;

    ServerKey() {
        // A 512-bit key keeps key generation quick and gives a 64-byte modulus.
        key.reset(EVP_RSA_gen(512));
        BIGNUM *n = nullptr, *d = nullptr;
        // EVP_PKEY_get_bn_param allocates new BIGNUMs, which is why both are freed below.
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d);
        modulus_be.resize(BN_num_bytes(n));
        BN_bn2bin(n, modulus_be.data());
        d_be.resize(BN_num_bytes(d));
        BN_bn2bin(d, d_be.data());
        BN_free(n);
        BN_free(d);
    }
    // A proprietary certificate holding the public key (the signature is not checked).
    std::vector<std::uint8_t> proprietary_certificate() const {
        std::vector<std::uint8_t> out;
        Writer w(out);
        // Key length is the modulus plus the 8 zero bytes written after it: 64 + 8 = 72 for this
        // key.
        const auto keylen = static_cast<std::uint32_t>(modulus_be.size() + 8);
        // Three u32 fields of 1, then the key blob type and its length. The 20 counts the five u32
        // fields that come before the modulus.
        w.u32le(1)
            .u32le(1)
            .u32le(1)
            .u16le(BB_RSA_KEY_BLOB)
            .u16le(static_cast<std::uint16_t>(20 + keylen));
        // The bit length is modulus bytes times 8, which is 512 here.
        w.u32le(0x31415352).u32le(keylen).u32le(static_cast<std::uint32_t>(modulus_be.size() * 8));
        // Modulus byte count minus one (63 here), then the public exponent 65537 that
        // CertificateForms expects to read back.
        w.u32le(static_cast<std::uint32_t>(modulus_be.size() - 1)).u32le(65537);
        // The modulus is written reversed, so it is little-endian on the wire, and is followed by
        // 8 zero bytes.
        w.bytes(std::vector<std::uint8_t>(modulus_be.rbegin(), modulus_be.rend())).zeros(8);
        // A 72-byte signature of zeros, which the client is not expected to verify.
        w.u16le(BB_RSA_SIGNATURE_BLOB).u16le(72).zeros(72);
        return out;
    }
    // Raw RSA decryption of the wire form (little-endian, 8 bytes of padding).
    std::vector<std::uint8_t> decrypt(const std::vector<std::uint8_t>& wire) const {
        // Skipping the last 8 bytes drops the padding, and reversing what remains turns the
        // little-endian wire value into the big-endian order BN_bin2bn reads.
        std::vector<std::uint8_t> c_be(wire.rbegin() + 8, wire.rend());
        BIGNUM* c = BN_bin2bn(c_be.data(), static_cast<int>(c_be.size()), nullptr);
        BIGNUM* n = BN_bin2bn(modulus_be.data(), static_cast<int>(modulus_be.size()), nullptr);
        BIGNUM* d = BN_bin2bn(d_be.data(), static_cast<int>(d_be.size()), nullptr);
        BIGNUM* m = BN_new();
        BN_CTX* ctx = BN_CTX_new();
        // Raw RSA: m = c^d mod n, with no padding removed.
        BN_mod_exp(m, c, d, n, ctx);
        std::vector<std::uint8_t> out(48);
        // The plaintext is written back little-endian and zero-padded to 48 bytes, the premaster
        // secret's length.
        BN_bn2lebinpad(m, out.data(), 48);
        BN_free(c), BN_free(n), BN_free(d), BN_free(m), BN_CTX_free(ctx);
        return out;
    }
};

}  // namespace

TEST(Licensing, FullExchangeAgainstAServerThatChecksEverything) {
    ServerKey server;
    std::uint8_t next = 1;
    // The random source hands out 1, 2, 3, and so on. The premaster check below expects the client
    // to draw its 32-byte random first (1..32) and the premaster next (33..80).
    rdp::LicenseExchange client("alice", "Torvanel", std::nullopt, [&](std::span<std::uint8_t> b) {
        for (auto& x : b) x = next++;
    });

    ServerLicenseRequest req;
    // A server random distinct from the client's bytes, so keys derived with the two swapped would
    // not match.
    for (std::size_t i = 0; i < 32; ++i) req.server_random[i] = static_cast<std::uint8_t>(0xA0 + i);
    req.server_certificate.data = server.proprietary_certificate();
    auto r1 = client.step(req);
    ASSERT_THAT(r1, Succeeded());
    auto new_req = decode_client_license(*r1);
    ASSERT_THAT(new_req, Succeeded());
    auto& nlr = std::get<ClientNewLicenseRequest>(*new_req);
    EXPECT_EQ(nlr.user_name, "alice");
    EXPECT_EQ(nlr.machine_name, "Torvanel");
    // Modulus length plus the 8 padding bytes: 72 for this key.
    EXPECT_EQ(nlr.encrypted_premaster_secret.data.size(), server.modulus_be.size() + 8);

    // The server recovers the premaster secret and derives the same keys.
    const auto premaster = server.decrypt(nlr.encrypted_premaster_secret.data);
    std::vector<std::uint8_t> expected_premaster(48);
    for (std::size_t i = 0; i < 48; ++i) expected_premaster[i] = static_cast<std::uint8_t>(33 + i);
    EXPECT_EQ(premaster, expected_premaster);
    // The server side derives its keys from the recovered premaster and both randoms,
    // independently of the client.
    const auto keys = derive_license_keys(premaster, nlr.client_random, req.server_random);

    const std::vector<std::uint8_t> challenge = {'T', 'E', 'S', 'T', 0};
    ServerPlatformChallenge ch;
    // The challenge is RC4-encrypted and its MAC is taken over the plaintext. The client must
    // decrypt it and check that MAC before it replies.
    ch.encrypted_challenge = LicenseBlob{BB_ANY_BLOB, rc4(keys.encryption_key, challenge)};
    ch.mac = license_mac(keys.mac_salt_key, challenge);
    auto r2 = client.step(ch);
    ASSERT_THAT(r2, Succeeded());
    auto rsp = std::get<ClientPlatformChallengeResponse>(*decode_client_license(*r2));
    // RC4 with the same key decrypts, so the test can read what the client encrypted.
    const auto data = rc4(keys.encryption_key, rsp.encrypted_response.data);
    const auto hwid = rc4(keys.encryption_key, rsp.encrypted_hwid.data);
    EXPECT_EQ(data, encode_platform_challenge_response_data(challenge));
    ASSERT_EQ(hwid.size(), 20u);
    // The response MAC must cover the decrypted response data followed by the 20-byte hardware id.
    std::vector<std::uint8_t> mac_input(data);
    mac_input.insert(mac_input.end(), hwid.begin(), hwid.end());
    EXPECT_EQ(rsp.mac, license_mac(keys.mac_salt_key, mac_input));

    const std::vector<std::uint8_t> license_info = {1, 2, 3, 4};
    ServerNewLicense lic;
    lic.encrypted_license_info.data = rc4(keys.encryption_key, license_info);
    lic.mac = license_mac(keys.mac_salt_key, license_info);
    auto r3 = client.step(lic);
    ASSERT_THAT(r3, Succeeded());
    // The new license ends the exchange: there is no reply to send, and the state is done.
    EXPECT_TRUE(r3->empty());
    EXPECT_EQ(client.state(), rdp::LicenseExchange::State::done);
}

TEST(Licensing, ExchangeFailures) {
    ServerKey server;
    // Each block below gets its own fresh exchange; the random bytes are all 0x5A.
    auto fresh = [] {
        return rdp::LicenseExchange("u", "m", std::nullopt, [](std::span<std::uint8_t> b) {
            std::fill(b.begin(), b.end(), 0x5A);
        });
    };
    {
        auto c = fresh();
        // Error code 0x08 must end the exchange with an error whose text names the code.
        auto r = c.step(LicenseErrorMessage{0x08, 1, {}});
        ASSERT_THAT(r, Failed());
        EXPECT_EQ(r.error().text(),
                  "[licensing] reason: server licensing error: invalid client (0x00000008)");
    }
    {
        auto c = fresh();
        ServerLicenseRequest req;
        // Three bytes are not a readable certificate, so the request step must fail.
        req.server_certificate.data = {1, 2, 3};
        EXPECT_THAT(c.step(req), Failed());
    }
    {
        auto c = fresh();
        ServerLicenseRequest req;
        req.server_certificate.data = server.proprietary_certificate();
        ASSERT_THAT(c.step(req), Succeeded());
        ServerPlatformChallenge ch;
        ch.encrypted_challenge.data = {1, 2, 3};
        // The challenge's MAC is left zero-filled, so verification fails.
        auto r = c.step(ch);  // MAC of zeros does not match
        ASSERT_THAT(r, Failed());
        EXPECT_EQ(r.error().to_error().one_line(),
                  "[licensing] general error: platform challenge MAC does not match");
    }
    {
        auto c = fresh();
        // A new license that arrives before any license request is refused.
        EXPECT_THAT(c.step(ServerNewLicense{}), Failed());  // out of order
    }
}

TEST(Licensing, CertificateForms) {
    ServerKey server;
    auto key = read_license_certificate(server.proprietary_certificate());
    ASSERT_THAT(key, Succeeded());
    // The parser returns the modulus big-endian, even though the certificate stores it reversed.
    EXPECT_EQ(key->modulus, server.modulus_be);
    EXPECT_EQ(key->exponent, 65537u);
    auto cert = server.proprietary_certificate();
    // The first 104 bytes end inside the key blob, which runs to 12 + 4 + 20 + 72 = 108 for a
    // 64-byte modulus. So every prefix used here is cut short before the key ends.
    rdp::test::expect_every_prefix_fails(
        std::vector<std::uint8_t>(cert.begin(), cert.begin() + 20 + 72 + 12),
        read_license_certificate);
    // A certificate whose first field is 3 must be refused, and so must the short input below
    // whose first field is 2.
    EXPECT_THAT(read_license_certificate(hex("03 00 00 00")), Failed());
    EXPECT_THAT(read_license_certificate(hex("02 00 00 00 01 00 00 00 03 00 00 00 30 01 00")),
                Failed());
}
