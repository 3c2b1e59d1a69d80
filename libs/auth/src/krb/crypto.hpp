#pragma once
// Kerberos encryption and checksum types: AES-CTS with HMAC-SHA1 (RFC 3962 on the simplified
// profile of RFC 3961), AES-CTS with HMAC-SHA2 (RFC 8009) and RC4-HMAC (RFC 4757), on OpenSSL's
// default provider, with RC4 and MD4 from the library's own NTLM code. DES is not offered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/secret.hpp"
#include "errors/error.hpp"

namespace auth::krb {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Encryption type numbers of the IANA registry.
enum class Enctype : std::int32_t {
    aes128_cts_hmac_sha1_96 = 17,
    aes256_cts_hmac_sha1_96 = 18,
    aes128_cts_hmac_sha256_128 = 19,
    aes256_cts_hmac_sha384_192 = 20,
    rc4_hmac = 23,
};

// The types the client offers, strongest first.
inline constexpr Enctype OFFERED_ENCTYPES[] = {
    Enctype::aes256_cts_hmac_sha384_192, Enctype::aes128_cts_hmac_sha256_128,
    Enctype::aes256_cts_hmac_sha1_96, Enctype::aes128_cts_hmac_sha1_96, Enctype::rc4_hmac};

bool supported(std::int32_t enctype);
// The name as the registry spells it; "enctype <n>" for others.
std::string enctype_name(std::int32_t enctype);

// Keys, and the password on its way to a key, are wiped when they go.
using Secret = auth::SecretBytes;
// The bytes as a secret; the vector they came in is wiped.
Secret secret_of(Bytes&& bytes);

struct Key {
    std::int32_t enctype = 0;
    Secret value;
};

// RFC 3961's n-fold of `in` to `out_len` bytes.
Bytes nfold(View in, std::size_t out_len);

// The key from a password. `salt` as the KDC gave it (or the default: realm and name
// components); `params` are the s2kparams of ETYPE-INFO2 (the iteration count, 4 bytes
// big-endian, for the AES types), none for the default.
errors::Result<Key> string_to_key(std::int32_t enctype, std::string_view password,
                                  std::string_view salt, std::optional<View> params = std::nullopt);

// A fresh random key of the type (for the authenticator's subkey).
errors::Result<Key> random_key(std::int32_t enctype);

// Encryption with a key usage number; the confounder is random unless given (tests only).
errors::Result<Bytes> encrypt(const Key& key, std::int32_t usage, View plaintext,
                              std::optional<View> confounder = std::nullopt);
// Fails with "integrity check failed" when the ciphertext was not made with this key and
// usage, or was altered.
errors::Result<Bytes> decrypt(const Key& key, std::int32_t usage, View ciphertext);

// The keyed checksum type that goes with the key's encryption type, and the checksum.
std::int32_t checksum_type(std::int32_t enctype);
errors::Result<Bytes> checksum(const Key& key, std::int32_t usage, View data);
// True when `sum` of type `cksumtype` is the checksum of `data` under the key and usage.
errors::Result<bool> verify_checksum(const Key& key, std::int32_t usage, std::int32_t cksumtype,
                                     View data, View sum);

// Pieces the published vectors pin down one by one.
namespace detail {
// AES in CBC mode with ciphertext stealing, the last two blocks swapped (RFC 3962 section 5),
// from the zero IV. Needs at least one block.
errors::Result<Bytes> cts_encrypt(View key, View plaintext);
errors::Result<Bytes> cts_decrypt(View key, View ciphertext);
// The derived key for `usage` and the constant byte 0x99 (checksum), 0xAA (encryption) or
// 0x55 (integrity).
errors::Result<Secret> derive(const Key& base, std::int32_t usage, std::uint8_t which);
}  // namespace detail

}  // namespace auth::krb
