/*
 * Builds and parses the licensing messages that server and client exchange, and provides the
 * cryptography the client side of that exchange needs. Each message is a 4-byte preamble (type,
 * flags, total size) followed by a body. The encoders choose the body layout from the variant
 * alternative, and the decoders choose it from the type byte. derive_license_keys turns a
 * premaster secret and the two randoms into a MAC salt key and an encryption key, which
 * license_mac and rc4 then use. read_license_certificate pulls the server's RSA key from a
 * proprietary or X.509 certificate so that rsa_encrypt_le can encrypt data with it. Wire integers
 * are little-endian, while RsaPublicKey keeps its modulus big-endian.
 */
#include "rdp/pdu/licensing.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"

namespace rdp::pdu {

namespace {

constexpr std::string_view NAME = "licensing";
// Value that the magic field of a proprietary certificate's RSA key blob must hold;
// read_license_certificate rejects any other.
constexpr std::uint32_t RSA1_MAGIC = 0x31415352;

// Blob layout is a 16-bit type, a 16-bit byte count, then the bytes; the count is the data size
// cast to 16 bits.
void write_blob(Writer& w, const LicenseBlob& b) {
    w.u16le(b.type).u16le(static_cast<std::uint16_t>(b.data.size())).bytes(b.data);
}
// Fails when the declared length runs past the reader; b.type may already be overwritten then, but
// b.data is left as it was.
bool read_blob(Reader& r, LicenseBlob& b) {
    std::uint16_t len = 0;
    std::span<const std::uint8_t> d;
    if (!r.u16le(b.type) || !r.u16le(len) || !r.bytes(len, d)) return false;
    b.data.assign(d.begin(), d.end());
    return true;
}
// Copies exactly N bytes, so the field width comes from the array type rather than from anything
// on the wire.
template <std::size_t N>
bool read_array(Reader& r, std::array<std::uint8_t, N>& a) {
    std::span<const std::uint8_t> d;
    if (!r.bytes(N, d)) return false;
    std::copy(d.begin(), d.end(), a.begin());
    return true;
}
// Reads a 32-bit count and then that many bytes; this form carries the product strings and each
// X.509 certificate.
bool read_sized(Reader& r, std::vector<std::uint8_t>& out) {
    std::uint32_t n = 0;
    std::span<const std::uint8_t> d;
    if (!r.u32le(n) || !r.bytes(n, d)) return false;
    out.assign(d.begin(), d.end());
    return true;
}

// The size field counts the 4-byte preamble too, so a 10-byte body gives a size of 14.
std::vector<std::uint8_t> with_preamble(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u8(type).u8(PREAMBLE_VERSION_3_0 | EXTENDED_ERROR_MSG_SUPPORTED);
    w.u16le(static_cast<std::uint16_t>(body.size() + 4)).bytes(body);
    return out;
}

// Yields the type byte and a reader over bytes 4 to size only, so anything after the declared size
// is ignored; for a 20-byte input with size 14, the reader covers 10 bytes. The flags byte is read
// but not returned.
StackResult<std::pair<std::uint8_t, Reader>> open_preamble(std::span<const std::uint8_t> m) {
    Reader r(m);
    std::uint8_t type = 0, flags = 0;
    std::uint16_t size = 0;
    if (!r.u8(type) || !r.u8(flags) || !r.u16le(size)) return truncated(NAME);
    if (size < 4) return decode_error(NAME, "invalid message size");
    if (size > m.size()) return truncated(NAME);
    return std::pair{type, Reader(m.subspan(4, size - 4u))};
}

// Error body layout is the error code, the state transition, then a blob with extra information.
void write_error(Writer& w, const LicenseErrorMessage& e) {
    w.u32le(e.error_code).u32le(e.state_transition);
    write_blob(w, e.error_info);
}
bool read_error(Reader& r, LicenseErrorMessage& e) {
    return r.u32le(e.error_code) && r.u32le(e.state_transition) && read_blob(r, e.error_info);
}

// The length includes a trailing zero byte, so "ab" is written as length 3 followed by 'a', 'b',
// 0.
void put_string(Writer& w, std::uint16_t type, const std::string& s) {
    w.u16le(type).u16le(static_cast<std::uint16_t>(s.size() + 1));
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())).u8(0);
}
// The blob type is not checked, and the text stops at the first zero byte; it takes the whole blob
// if there is none.
bool get_string(Reader& r, std::string& s) {
    LicenseBlob b;
    if (!read_blob(r, b)) return false;
    auto end = std::find(b.data.begin(), b.data.end(), 0);
    s.assign(b.data.begin(), end);
    return true;
}

using Digest = std::array<std::uint8_t, 20>;
// Hashes the parts in order into out and returns the digest length, 20 for SHA-1 and 16 for MD5,
// so out must hold that many bytes. It throws only when the context cannot be created or
// initialised.
std::size_t digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts,
                   std::uint8_t* out) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw std::runtime_error("message digest unavailable");
    for (auto p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    EVP_DigestFinal_ex(ctx.get(), out, &n);
    return n;
}

// MD5(S + SHA1(I + S + A + B)), the salted hash of the licensing key derivation.
std::array<std::uint8_t, 16> salted_hash(std::span<const std::uint8_t> s,
                                         std::span<const std::uint8_t> i,
                                         std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b) {
    Digest sha{};
    digest(EVP_sha1(), {i, s, a, b}, sha.data());
    std::array<std::uint8_t, 16> md5{};
    digest(EVP_md5(), {s, sha}, md5.data());
    return md5;
}

// Concatenates the three 16-byte salted hashes taken with salts "A", "BB" and "CCC" into 48 bytes:
// bytes 0-15, 16-31 and 32-47.
std::array<std::uint8_t, 48> triple_hash(std::span<const std::uint8_t> s,
                                         std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b) {
    static const std::uint8_t A[] = {'A'}, BB[] = {'B', 'B'}, CCC[] = {'C', 'C', 'C'};
    std::array<std::uint8_t, 48> out{};
    auto h1 = salted_hash(s, A, a, b), h2 = salted_hash(s, BB, a, b),
         h3 = salted_hash(s, CCC, a, b);
    std::copy(h1.begin(), h1.end(), out.begin());
    std::copy(h2.begin(), h2.end(), out.begin() + 16);
    std::copy(h3.begin(), h3.end(), out.begin() + 32);
    return out;
}

// Deleter that lets Bn release its BIGNUM through BN_free.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Parses one DER certificate and copies its RSA modulus as big-endian bytes and its public
// exponent; a key of another type fails the parameter lookups.
StackResult<RsaPublicKey> key_from_x509(std::span<const std::uint8_t> der) {
    constexpr std::string_view name = "server license certificate";
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) return decode_error(name, "invalid X.509 certificate");
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        // Only n can be set when the exponent lookup fails, and BN_free does nothing on null, so
        // this covers both failure points.
        BN_free(n);
        return decode_error(name, "not an RSA key");
    }
    // From here both numbers are owned by Bn and are freed on every return path.
    Bn nn(n), ee(e);
    RsaPublicKey out;
    out.modulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.modulus.data());
    // RsaPublicKey holds the exponent in 32 bits, so a larger one is rejected rather than cut
    // short.
    if (BN_num_bits(e) > 32) return decode_error(name, "RSA exponent too large");
    out.exponent = static_cast<std::uint32_t>(BN_get_word(e));
    return out;
}

}  // namespace

// The type starts as the error alert so that the error alternative needs no assignment; each other
// alternative sets its own type before writing its body.
std::vector<std::uint8_t> encode_server_license(const ServerLicensePdu& pdu) {
    std::vector<std::uint8_t> body;
    Writer w(body);
    std::uint8_t type = license_msg::ERROR_ALERT;
    if (auto* e = std::get_if<LicenseErrorMessage>(&pdu)) {
        write_error(w, *e);
    } else if (auto* q = std::get_if<ServerLicenseRequest>(&pdu)) {
        type = license_msg::LICENSE_REQUEST;
        // server_random is written at its full fixed size with no length prefix;
        // decode_server_license reads it back with read_array.
        w.bytes(q->server_random).u32le(q->product.version);
        w.u32le(static_cast<std::uint32_t>(q->product.company_name.size()))
            .bytes(q->product.company_name);
        w.u32le(static_cast<std::uint32_t>(q->product.product_id.size()))
            .bytes(q->product.product_id);
        write_blob(w, q->key_exchange_list);
        write_blob(w, q->server_certificate);
        w.u32le(static_cast<std::uint32_t>(q->scopes.size()));
        for (const auto& s : q->scopes) write_blob(w, s);
    } else if (auto* c = std::get_if<ServerPlatformChallenge>(&pdu)) {
        type = license_msg::PLATFORM_CHALLENGE;
        w.u32le(c->connect_flags);
        write_blob(w, c->encrypted_challenge);
        w.bytes(c->mac);
    } else if (auto* n = std::get_if<ServerNewLicense>(&pdu)) {
        // One structure serves two message types, and the upgrade flag alone chooses which one.
        type = n->upgrade ? license_msg::UPGRADE_LICENSE : license_msg::NEW_LICENSE;
        write_blob(w, n->encrypted_license_info);
        w.bytes(n->mac);
    }
    return with_preamble(type, body);
}

// Reads each body field in the order encode_server_license writes it; any bytes left inside the
// declared size after the last field are ignored.
StackResult<ServerLicensePdu> decode_server_license(std::span<const std::uint8_t> message) {
    auto [type, r] = TRY(open_preamble(message));
    switch (type) {
        case license_msg::ERROR_ALERT: {
            LicenseErrorMessage e;
            if (!read_error(r, e)) return truncated(NAME);
            return ServerLicensePdu{std::move(e)};
        }
        case license_msg::LICENSE_REQUEST: {
            ServerLicenseRequest q;
            std::uint32_t scopes = 0;
            if (!read_array(r, q.server_random) || !r.u32le(q.product.version) ||
                !read_sized(r, q.product.company_name) || !read_sized(r, q.product.product_id) ||
                !read_blob(r, q.key_exchange_list) || !read_blob(r, q.server_certificate) ||
                !r.u32le(scopes))
                return truncated(NAME);
            // Each scope takes at least a blob header.
            if (scopes > r.remaining() / 4) return truncated(NAME);
            // Each scope is read as a full blob, so a blob whose declared length passes the end
            // still fails partway through the loop.
            for (std::uint32_t i = 0; i < scopes; ++i) {
                LicenseBlob b;
                if (!read_blob(r, b)) return truncated(NAME);
                q.scopes.push_back(std::move(b));
            }
            return ServerLicensePdu{std::move(q)};
        }
        case license_msg::PLATFORM_CHALLENGE: {
            ServerPlatformChallenge c;
            if (!r.u32le(c.connect_flags) || !read_blob(r, c.encrypted_challenge) ||
                !read_array(r, c.mac))
                return truncated(NAME);
            return ServerLicensePdu{std::move(c)};
        }
        case license_msg::NEW_LICENSE:
        case license_msg::UPGRADE_LICENSE: {
            ServerNewLicense n;
            // Both new and upgrade messages share this layout; only the flag records which one
            // arrived.
            n.upgrade = type == license_msg::UPGRADE_LICENSE;
            if (!read_blob(r, n.encrypted_license_info) || !read_array(r, n.mac))
                return truncated(NAME);
            return ServerLicensePdu{std::move(n)};
        }
        default: return decode_error(NAME, "unknown licensing message type");
    }
}

// Mirrors encode_server_license: the error alternative keeps the default alert type, and the other
// two set their own.
std::vector<std::uint8_t> encode_client_license(const ClientLicensePdu& pdu) {
    std::vector<std::uint8_t> body;
    Writer w(body);
    std::uint8_t type = license_msg::ERROR_ALERT;
    if (auto* q = std::get_if<ClientNewLicenseRequest>(&pdu)) {
        type = license_msg::NEW_LICENSE_REQUEST;
        w.u32le(q->key_exchange_alg).u32le(q->platform_id).bytes(q->client_random);
        write_blob(w, q->encrypted_premaster_secret);
        // Both names are written as zero-terminated strings inside typed blobs; get_string in the
        // decoder drops the terminator.
        put_string(w, BB_CLIENT_USER_NAME_BLOB, q->user_name);
        put_string(w, BB_CLIENT_MACHINE_NAME_BLOB, q->machine_name);
    } else if (auto* c = std::get_if<ClientPlatformChallengeResponse>(&pdu)) {
        type = license_msg::PLATFORM_CHALLENGE_RESPONSE;
        write_blob(w, c->encrypted_response);
        write_blob(w, c->encrypted_hwid);
        w.bytes(c->mac);
    } else if (auto* e = std::get_if<LicenseErrorMessage>(&pdu)) {
        write_error(w, *e);
    }
    return with_preamble(type, body);
}

// Accepts only the three client message types; other type bytes yield a decode error rather than a
// truncation.
StackResult<ClientLicensePdu> decode_client_license(std::span<const std::uint8_t> message) {
    auto [type, r] = TRY(open_preamble(message));
    switch (type) {
        case license_msg::NEW_LICENSE_REQUEST: {
            ClientNewLicenseRequest q;
            if (!r.u32le(q.key_exchange_alg) || !r.u32le(q.platform_id) ||
                !read_array(r, q.client_random) || !read_blob(r, q.encrypted_premaster_secret) ||
                !get_string(r, q.user_name) || !get_string(r, q.machine_name))
                return truncated(NAME);
            return ClientLicensePdu{std::move(q)};
        }
        case license_msg::PLATFORM_CHALLENGE_RESPONSE: {
            ClientPlatformChallengeResponse c;
            if (!read_blob(r, c.encrypted_response) || !read_blob(r, c.encrypted_hwid) ||
                !read_array(r, c.mac))
                return truncated(NAME);
            return ClientLicensePdu{std::move(c)};
        }
        case license_msg::ERROR_ALERT: {
            LicenseErrorMessage e;
            if (!read_error(r, e)) return truncated(NAME);
            return ClientLicensePdu{std::move(e)};
        }
        default: return decode_error(NAME, "unknown licensing message type");
    }
}

std::vector<std::uint8_t> encode_platform_challenge_response_data(
    std::span<const std::uint8_t> challenge) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    // Version 1.0, a client of another platform, the detailed license level.
    w.u16le(0x0100).u16le(0xFF00).u16le(0x0003);
    // A 16-bit length prefix followed by the raw challenge bytes.
    w.u16le(static_cast<std::uint16_t>(challenge.size())).bytes(challenge);
    return out;
}

// Always 20 bytes: the platform id followed by the four data words, each one little-endian.
std::vector<std::uint8_t> encode_client_hardware_id(std::uint32_t platform_id,
                                                    const std::array<std::uint32_t, 4>& data) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u32le(platform_id);
    for (auto d : data) w.u32le(d);
    return out;
}

// Runs triple_hash twice. The first pass over the premaster secret gives a 48-byte master secret,
// with client random then server random. The second pass over the master secret gives the session
// key blob, with the randoms swapped to server then client.
LicenseKeys derive_license_keys(std::span<const std::uint8_t> premaster_secret,
                                std::span<const std::uint8_t> client_random,
                                std::span<const std::uint8_t> server_random) {
    const auto master = triple_hash(premaster_secret, client_random, server_random);
    const auto session_key_blob = triple_hash(master, server_random, client_random);
    LicenseKeys keys;
    // The MAC salt key is bytes 0-15 of the session key blob.
    std::copy(session_key_blob.begin(), session_key_blob.begin() + 16, keys.mac_salt_key.begin());
    // The encryption key is MD5 of blob bytes 16-31, the client random and the server random,
    // which fills the 16-byte key exactly.
    digest(EVP_md5(), {std::span(session_key_blob).subspan(16, 16), client_random, server_random},
           keys.encryption_key.data());
    return keys;
}

// Computes MD5(key, 48 bytes of 0x5C, SHA-1(key, 40 bytes of 0x36, data length, data)); the data
// length is a 32-bit little-endian value.
std::array<std::uint8_t, 16> license_mac(std::span<const std::uint8_t> mac_salt_key,
                                         std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 40> pad1;
    pad1.fill(0x36);
    std::array<std::uint8_t, 48> pad2;
    pad2.fill(0x5C);
    std::array<std::uint8_t, 4> len{};
    const auto n = static_cast<std::uint32_t>(data.size());
    // Writes the low byte first, so a length of 0x0102 gives {0x02, 0x01, 0x00, 0x00}.
    for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    Digest sha{};
    digest(EVP_sha1(), {mac_salt_key, pad1, len, data}, sha.data());
    std::array<std::uint8_t, 16> md5{};
    digest(EVP_md5(), {mac_salt_key, pad2, sha}, md5.data());
    return md5;
}

// The RC4 stream cipher: it schedules the key into the permutation s, then XORs each data byte
// with the next keystream byte. Because of the XOR, the same call both encrypts and decrypts.
std::vector<std::uint8_t> rc4(std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 256> s;
    for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
    // An empty key skips scheduling, which leaves s as the identity permutation; this also avoids
    // a modulo by zero.
    if (!key.empty()) {
        std::uint8_t j = 0;
        for (int i = 0; i < 256; ++i) {
            j = static_cast<std::uint8_t>(j + s[i] + key[i % key.size()]);
            std::swap(s[i], s[j]);
        }
    }
    std::vector<std::uint8_t> out(data.size());
    std::uint8_t i = 0, j = 0;
    // The output always has the input's length, and an empty input returns an empty vector.
    for (std::size_t k = 0; k < data.size(); ++k) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        out[k] = data[k] ^ s[static_cast<std::uint8_t>(s[i] + s[j])];
    }
    return out;
}

// Handles two layouts chosen by the version word: a proprietary certificate with an inline RSA key
// blob, or a chain of X.509 certificates whose last entry supplies the key.
StackResult<RsaPublicKey> read_license_certificate(std::span<const std::uint8_t> certificate) {
    constexpr std::string_view name = "server license certificate";
    Reader r(certificate);
    std::uint32_t version = 0;
    if (!r.u32le(version)) return truncated(name);
    // Bit 31 of the version is masked off, so it does not affect which layout is chosen.
    switch (version & 0x7FFFFFFF) {
        case 1: {  // proprietary certificate
            std::uint32_t sig_alg = 0, key_alg = 0, magic = 0, keylen = 0, bitlen = 0, datalen = 0;
            std::uint16_t blob_type = 0, blob_len = 0;
            RsaPublicKey key;
            if (!r.u32le(sig_alg) || !r.u32le(key_alg) || !r.u16le(blob_type) ||
                !r.u16le(blob_len) || !r.has(blob_len))
                return truncated(name);
            std::span<const std::uint8_t> blob;
            r.bytes(blob_len, blob);
            Reader k(blob);
            // The blob type is checked only after the blob has been consumed, so the error applies
            // to a fully present blob.
            if (blob_type != BB_RSA_KEY_BLOB) return decode_error(name, "not an RSA key blob");
            if (!k.u32le(magic) || !k.u32le(keylen) || !k.u32le(bitlen) || !k.u32le(datalen) ||
                !k.u32le(key.exponent))
                return truncated(name);
            if (magic != RSA1_MAGIC) return decode_error(name, "invalid RSA key magic");
            // The modulus must be a whole number of bytes, fit inside keylen, and be at most 16384
            // bits; for example, keylen 72 with bitlen 512 passes and gives a 64-byte modulus.
            if (bitlen == 0 || bitlen % 8 || bitlen / 8 > keylen || bitlen > 16384)
                return decode_error(name, "invalid RSA key length");
            std::span<const std::uint8_t> modulus;
            if (!k.bytes(keylen, modulus)) return truncated(name);
            // The blob stores the modulus little-endian with padding at the top. Reversing it and
            // skipping keylen - bitlen/8 bytes drops that padding and leaves a big-endian modulus;
            // with keylen 72 and bitlen 512, the 8 highest-addressed bytes are skipped.
            key.modulus.assign(modulus.rbegin() + (keylen - bitlen / 8), modulus.rend());
            return key;
        }
        case 2: {  // X.509 chain, the server's own certificate last
            std::uint32_t count = 0;
            if (!r.u32le(count)) return truncated(name);
            // Allows 1 to 16 certificates; a count of zero would leave no certificate to read a
            // key from.
            if (count == 0 || count > 16) return decode_error(name, "invalid certificate count");
            std::vector<std::uint8_t> last;
            // Each certificate overwrites last, so only the final one in the chain is kept and
            // parsed.
            for (std::uint32_t i = 0; i < count; ++i)
                if (!read_sized(r, last)) return truncated(name);
            return key_from_x509(last);
        }
        default: return decode_error(name, "unknown certificate version");
    }
}

// Computes data^e mod n without padding. The input is read as a little-endian number, and the
// ciphertext is returned little-endian.
StackResult<std::vector<std::uint8_t>> rsa_encrypt_le(const RsaPublicKey& key,
                                                      std::span<const std::uint8_t> data) {
    constexpr std::string_view name = "licensing";
    if (key.modulus.empty() || key.exponent == 0)
        return decode_error(name, "invalid server public key");
    // The input is reversed into big-endian order because BN_bin2bn reads big-endian.
    std::vector<std::uint8_t> be(data.rbegin(), data.rend());
    Bn m(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
    Bn n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
    Bn e(BN_new());
    Bn c(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // Allocation failures throw, while bad key material or a message that is too large returns a
    // decode error.
    if (!m || !n || !e || !c || !ctx || BN_set_word(e.get(), key.exponent) != 1)
        throw std::bad_alloc();
    // The message must be numerically smaller than the modulus for the result to be recoverable.
    if (BN_cmp(m.get(), n.get()) >= 0) return decode_error(name, "server public key too small");
    if (BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) != 1)
        return decode_error(name, "RSA encryption failed");
    // The output is the modulus length plus 8 zero bytes; the ciphertext fills the first
    // modulus-size bytes, and the last 8 stay zero.
    std::vector<std::uint8_t> out(key.modulus.size() + 8, 0);
    BN_bn2lebinpad(c.get(), out.data(), static_cast<int>(key.modulus.size()));
    return out;
}

}  // namespace rdp::pdu
