#include "krb/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "auth/ntlm.hpp"
#include "errors/try.hpp"

namespace auth::krb {

namespace {

enum class Family { aes_sha1, aes_sha2, rc4 };

struct Profile {
    Enctype enctype;
    const char* name;
    Family family;
    std::size_t key_len;
    std::size_t mac_len;  // the integrity part of a ciphertext, and the checksum
    std::size_t ki_len;   // integrity and checksum keys (RFC 8009 makes them shorter)
    std::uint32_t default_iterations;
    std::int32_t cksumtype;
};

constexpr Profile PROFILES[] = {
    {Enctype::aes128_cts_hmac_sha1_96, "aes128-cts-hmac-sha1-96", Family::aes_sha1, 16, 12, 16,
     4096, 15},
    {Enctype::aes256_cts_hmac_sha1_96, "aes256-cts-hmac-sha1-96", Family::aes_sha1, 32, 12, 32,
     4096, 16},
    {Enctype::aes128_cts_hmac_sha256_128, "aes128-cts-hmac-sha256-128", Family::aes_sha2, 16, 16,
     16, 32768, 19},
    {Enctype::aes256_cts_hmac_sha384_192, "aes256-cts-hmac-sha384-192", Family::aes_sha2, 32, 24,
     24, 32768, 20},
    {Enctype::rc4_hmac, "rc4-hmac", Family::rc4, 16, 16, 16, 0, -138},
};

constexpr std::size_t BLOCK = 16;
constexpr std::size_t RC4_CONFOUNDER = 8;
// Iteration counts above this would hold the logon for minutes; a KDC that asks for them is
// refused rather than obeyed.
constexpr std::uint32_t MAX_ITERATIONS = 10'000'000;

const Profile* profile(std::int32_t enctype) {
    for (const auto& p : PROFILES)
        if (std::int32_t(p.enctype) == enctype) return &p;
    return nullptr;
}

tv::unexpected<errors::Error> unsupported_type(std::int32_t enctype) {
    return errors::fail("unsupported Kerberos encryption type " + enctype_name(enctype));
}

const EVP_MD* digest(const Profile& p) {
    if (p.family == Family::aes_sha1) return EVP_sha1();
    return p.key_len == 16 ? EVP_sha256() : EVP_sha384();
}

errors::Result<Secret> hmac(const EVP_MD* md, View key, View data, std::size_t out_len) {
    std::uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out, &len) ||
        len < out_len)
        return errors::fail("Kerberos HMAC failed");
    Secret s{View(out, out_len)};
    OPENSSL_cleanse(out, sizeof out);
    return s;
}

// One run of AES over whole blocks, CBC from the zero IV or a single ECB block.
errors::Result<Bytes> aes(View key, View in, bool encrypt, bool cbc) {
    const EVP_CIPHER* c = key.size() == 16   ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                          : key.size() == 32 ? (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb())
                                             : nullptr;
    if (!c || in.size() % BLOCK != 0) return errors::fail("Kerberos AES: bad key or length");
    const std::uint8_t iv[BLOCK] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return errors::fail("Kerberos AES: out of memory");
    Bytes out(in.size() + BLOCK);
    int n1 = 0, n2 = 0;
    const bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), cbc ? iv : nullptr,
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || std::size_t(n1 + n2) != in.size()) return errors::fail("Kerberos AES failed");
    out.resize(in.size());
    return out;
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// RFC 3961 DK: random-to-key (the identity for AES) of DR, the chained encryptions of the
// n-folded constant.
errors::Result<Secret> dk(View base, View constant) {
    Bytes block = nfold(constant, BLOCK);
    Bytes acc;
    while (acc.size() < base.size()) {
        block = TRY(aes(base, block, true, false));
        acc.insert(acc.end(), block.begin(), block.end());
    }
    acc.resize(base.size());
    OPENSSL_cleanse(block.data(), block.size());
    return secret_of(std::move(acc));
}

// RFC 8009 KDF-HMAC-SHA2 with one HMAC block, which covers every key length it asks for.
errors::Result<Secret> kdf_sha2(const Profile& p, View base, View label, std::size_t out_len) {
    Bytes in;
    put_be32(in, 1);
    in.insert(in.end(), label.begin(), label.end());
    in.push_back(0);
    put_be32(in, std::uint32_t(out_len * 8));
    return hmac(digest(p), base, in, out_len);
}

std::uint32_t rc4_usage(std::int32_t usage) {
    // RFC 4757 section 3: the AS-REP and TGS-REP parts, and the GSS wrap usage, have numbers
    // of their own in the Windows implementation.
    switch (usage) {
        case 3: return 8;
        case 9: return 8;
        case 23: return 13;
        default: return std::uint32_t(usage);
    }
}

Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

errors::Result<Bytes> random_bytes(std::size_t n) {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1)
        return errors::fail("Kerberos: random generator failed");
    return out;
}

errors::Result<Bytes> rc4_encrypt(const Key& key, std::int32_t usage, View plaintext,
                                  View confounder) {
    auto k1 = TRY(hmac(EVP_md5(), key.value.view(), le32(rc4_usage(usage)), 16));
    Bytes body;
    body.reserve(confounder.size() + plaintext.size());
    body.insert(body.end(), confounder.begin(), confounder.end());
    body.insert(body.end(), plaintext.begin(), plaintext.end());
    auto sum = hmac(EVP_md5(), k1.view(), body, 16);
    auto k3 = sum ? hmac(EVP_md5(), k1.view(), sum->view(), 16) : std::move(sum);
    if (!k3) {
        OPENSSL_cleanse(body.data(), body.size());
        return tv::unexpected(std::move(k3).error());
    }
    ntlm::Rc4(k3->view()).apply_in_place(body);
    Bytes out(sum->view().begin(), sum->view().end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

errors::Result<Bytes> rc4_decrypt(const Key& key, std::int32_t usage, View ct) {
    if (ct.size() < 16 + RC4_CONFOUNDER) return errors::fail("Kerberos ciphertext too short");
    auto k1 = TRY(hmac(EVP_md5(), key.value.view(), le32(rc4_usage(usage)), 16));
    const View sum = ct.first(16);
    auto k3 = TRY(hmac(EVP_md5(), k1.view(), sum, 16));
    Bytes body(ct.begin() + 16, ct.end());
    ntlm::Rc4(k3.view()).apply_in_place(body);
    auto want = TRY(hmac(EVP_md5(), k1.view(), body, 16));
    if (CRYPTO_memcmp(want.data(), sum.data(), 16) != 0) {
        OPENSSL_cleanse(body.data(), body.size());
        return errors::fail("Kerberos: integrity check failed");
    }
    body.erase(body.begin(), body.begin() + RC4_CONFOUNDER);
    return body;
}

}  // namespace

Secret secret_of(Bytes&& bytes) {
    Secret s{View(bytes)};
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
    return s;
}

bool supported(std::int32_t enctype) { return profile(enctype) != nullptr; }

std::string enctype_name(std::int32_t enctype) {
    if (const Profile* p = profile(enctype)) return p->name;
    return "enctype " + std::to_string(enctype);
}

Bytes nfold(View in, std::size_t out_len) {
    // The input, rotated right by 13 bits for each further copy, repeated up to the least
    // common multiple of both lengths and added in chunks of out_len with end-around carry.
    const std::size_t in_len = in.size();
    if (in_len == 0 || out_len == 0) return Bytes(out_len, 0);
    std::size_t a = in_len, b = out_len;
    while (b) {
        const std::size_t t = a % b;
        a = b;
        b = t;
    }
    const std::size_t lcm = in_len / a * out_len;
    std::vector<unsigned> sum(out_len, 0);
    const std::size_t in_bits = in_len * 8;
    for (std::size_t i = 0; i < lcm; ++i) {
        // Byte i of the repeated, rotated string: copy number c, byte j within it.
        const std::size_t c = i / in_len, j = i % in_len;
        const std::size_t rot = (13 * c) % in_bits;
        // Bit position (from the msb) in the original string that lands at bit j*8.
        const std::size_t start = (j * 8 + in_bits - rot) % in_bits;
        unsigned v = 0;
        for (std::size_t bit = 0; bit < 8; ++bit) {
            const std::size_t pos = (start + bit) % in_bits;
            v = (v << 1) | ((in[pos / 8] >> (7 - pos % 8)) & 1u);
        }
        sum[i % out_len] += v;
    }
    // Carries run from the last byte to the first; the one out of the first wraps around.
    Bytes out(out_len);
    unsigned carry = 0;
    do {
        for (std::size_t k = out_len; k-- > 0;) {
            const unsigned t = sum[k] + carry;
            sum[k] = t & 0xff;
            carry = t >> 8;
        }
    } while (carry);
    for (std::size_t k = 0; k < out_len; ++k) out[k] = std::uint8_t(sum[k]);
    return out;
}

namespace detail {

errors::Result<Bytes> cts_encrypt(View key, View plaintext) {
    const std::size_t n = plaintext.size();
    if (n < BLOCK) return errors::fail("Kerberos AES-CTS input shorter than a block");
    if (n == BLOCK) return aes(key, plaintext, true, false);
    const std::size_t m = (n + BLOCK - 1) / BLOCK * BLOCK;
    // Reserved whole, so that the padding leaves no unwiped copy of the plaintext behind.
    Bytes padded;
    padded.reserve(m);
    padded.assign(plaintext.begin(), plaintext.end());
    padded.resize(m, 0);
    auto c = aes(key, padded, true, true);
    OPENSSL_cleanse(padded.data(), padded.size());
    if (!c) return c;
    const std::size_t r = n - (m - BLOCK);
    Bytes out(c->begin(), c->begin() + std::ptrdiff_t(m - 2 * BLOCK));
    out.insert(out.end(), c->begin() + std::ptrdiff_t(m - BLOCK), c->end());
    out.insert(out.end(), c->begin() + std::ptrdiff_t(m - 2 * BLOCK),
               c->begin() + std::ptrdiff_t(m - 2 * BLOCK + r));
    return out;
}

errors::Result<Bytes> cts_decrypt(View key, View ct) {
    const std::size_t n = ct.size();
    if (n < BLOCK) return errors::fail("Kerberos AES-CTS input shorter than a block");
    if (n == BLOCK) return aes(key, ct, false, false);
    const std::size_t m = (n + BLOCK - 1) / BLOCK * BLOCK;
    const std::size_t r = n - (m - BLOCK);
    // The last whole CBC block travels before the stolen part of the one before it.
    auto x = aes(key, ct.subspan(m - 2 * BLOCK, BLOCK), false, false);
    if (!x) return x;
    Bytes chain(ct.begin(), ct.begin() + std::ptrdiff_t(m - 2 * BLOCK));
    Bytes second(ct.begin() + std::ptrdiff_t(m - BLOCK), ct.end());
    second.insert(second.end(), x->begin() + std::ptrdiff_t(r), x->end());
    Bytes last(r);
    for (std::size_t i = 0; i < r; ++i) last[i] = std::uint8_t((*x)[i] ^ second[i]);
    chain.insert(chain.end(), second.begin(), second.end());
    auto head = aes(key, chain, false, true);
    OPENSSL_cleanse(x->data(), x->size());
    if (!head) return head;
    head->insert(head->end(), last.begin(), last.end());
    OPENSSL_cleanse(last.data(), last.size());
    return head;
}

errors::Result<Secret> derive(const Key& base, std::int32_t usage, std::uint8_t which) {
    const Profile* p = profile(base.enctype);
    if (!p || p->family == Family::rc4) return unsupported_type(base.enctype);
    if (base.value.size() != p->key_len) return errors::fail("Kerberos key has the wrong length");
    Bytes constant;
    put_be32(constant, std::uint32_t(usage));
    constant.push_back(which);
    if (p->family == Family::aes_sha1) return dk(base.value.view(), constant);
    const std::size_t len = which == 0xAA ? p->key_len : p->ki_len;
    return kdf_sha2(*p, base.value.view(), constant, len);
}

}  // namespace detail

errors::Result<Key> string_to_key(std::int32_t enctype, std::string_view password,
                                  std::string_view salt, std::optional<View> params) {
    const Profile* p = profile(enctype);
    if (!p) return unsupported_type(enctype);
    Key key;
    key.enctype = enctype;
    if (p->family == Family::rc4) {
        auto utf16 = TRY(ntlm::utf16le(password));
        const ntlm::Key h = ntlm::md4(utf16);
        OPENSSL_cleanse(utf16.data(), utf16.size());
        key.value = Secret{View(h)};
        return key;
    }
    std::uint32_t iterations = p->default_iterations;
    if (params) {
        if (params->size() != 4) return errors::fail("Kerberos string-to-key parameters malformed");
        iterations = std::uint32_t((*params)[0]) << 24 | std::uint32_t((*params)[1]) << 16 |
                     std::uint32_t((*params)[2]) << 8 | std::uint32_t((*params)[3]);
        if (iterations == 0 || iterations > MAX_ITERATIONS)
            return errors::fail("Kerberos string-to-key iteration count " +
                                std::to_string(iterations) + " refused");
    }
    Bytes saltp;
    if (p->family == Family::aes_sha2) {
        saltp.assign(p->name, p->name + std::strlen(p->name));
        saltp.push_back(0);
    }
    saltp.insert(saltp.end(), salt.begin(), salt.end());
    Secret tkey(p->key_len);
    if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), saltp.data(), int(saltp.size()),
                          int(iterations), digest(*p), int(p->key_len), tkey.data()) != 1)
        return errors::fail("Kerberos PBKDF2 failed");
    static constexpr std::uint8_t KERBEROS[] = {'k', 'e', 'r', 'b', 'e', 'r', 'o', 's'};
    key.value = TRY(p->family == Family::aes_sha1
                        ? dk(tkey.view(), KERBEROS)
                        : kdf_sha2(*p, tkey.view(), KERBEROS, p->key_len));
    return key;
}

errors::Result<Key> random_key(std::int32_t enctype) {
    const Profile* p = profile(enctype);
    if (!p) return unsupported_type(enctype);
    auto bytes = TRY(random_bytes(p->key_len));
    return Key{enctype, secret_of(std::move(bytes))};
}

errors::Result<Bytes> encrypt(const Key& key, std::int32_t usage, View plaintext,
                              std::optional<View> confounder) {
    const Profile* p = profile(key.enctype);
    if (!p) return unsupported_type(key.enctype);
    const std::size_t conf_len = p->family == Family::rc4 ? RC4_CONFOUNDER : BLOCK;
    Bytes conf;
    if (confounder) {
        if (confounder->size() != conf_len) return errors::fail("Kerberos confounder size");
        conf.assign(confounder->begin(), confounder->end());
    } else {
        conf = TRY(random_bytes(conf_len));
    }
    if (p->family == Family::rc4) return rc4_encrypt(key, usage, plaintext, conf);

    auto ke = TRY(detail::derive(key, usage, 0xAA));
    auto ki = TRY(detail::derive(key, usage, 0x55));
    Bytes body = std::move(conf);
    body.insert(body.end(), plaintext.begin(), plaintext.end());
    auto c = detail::cts_encrypt(ke.view(), body);
    if (!c) {
        OPENSSL_cleanse(body.data(), body.size());
        return c;
    }
    Bytes mac_input;
    if (p->family == Family::aes_sha1) {
        mac_input = std::move(body);
    } else {
        // RFC 8009: the HMAC covers the cipher state (zero) and the ciphertext.
        mac_input.assign(BLOCK, 0);
        mac_input.insert(mac_input.end(), c->begin(), c->end());
    }
    auto h = hmac(digest(*p), ki.view(), mac_input, p->mac_len);
    // The plaintext (an authenticator with its subkey, say) in whichever buffer still has it.
    OPENSSL_cleanse(mac_input.data(), mac_input.size());
    OPENSSL_cleanse(body.data(), body.size());
    if (!h) return tv::unexpected(std::move(h).error());
    c->insert(c->end(), h->view().begin(), h->view().end());
    return c;
}

errors::Result<Bytes> decrypt(const Key& key, std::int32_t usage, View ct) {
    const Profile* p = profile(key.enctype);
    if (!p) return unsupported_type(key.enctype);
    if (p->family == Family::rc4) return rc4_decrypt(key, usage, ct);
    if (ct.size() < BLOCK + p->mac_len) return errors::fail("Kerberos ciphertext too short");
    auto ke = TRY(detail::derive(key, usage, 0xAA));
    auto ki = TRY(detail::derive(key, usage, 0x55));
    const View c = ct.first(ct.size() - p->mac_len);
    const View mac = ct.last(p->mac_len);
    const auto integrity_failed = [] { return errors::fail("Kerberos: integrity check failed"); };
    if (p->family == Family::aes_sha2) {
        Bytes mac_input(BLOCK, 0);
        mac_input.insert(mac_input.end(), c.begin(), c.end());
        auto h = TRY(hmac(digest(*p), ki.view(), mac_input, p->mac_len));
        if (CRYPTO_memcmp(h.data(), mac.data(), mac.size()) != 0) return integrity_failed();
    }
    auto plain = detail::cts_decrypt(ke.view(), c);
    if (!plain) return plain;
    if (p->family == Family::aes_sha1) {
        auto h = TRY(hmac(digest(*p), ki.view(), *plain, p->mac_len));
        if (CRYPTO_memcmp(h.data(), mac.data(), mac.size()) != 0) {
            OPENSSL_cleanse(plain->data(), plain->size());
            return integrity_failed();
        }
    }
    plain->erase(plain->begin(), plain->begin() + BLOCK);
    return plain;
}

std::int32_t checksum_type(std::int32_t enctype) {
    const Profile* p = profile(enctype);
    return p ? p->cksumtype : 0;
}

errors::Result<Bytes> checksum(const Key& key, std::int32_t usage, View data) {
    const Profile* p = profile(key.enctype);
    if (!p) return unsupported_type(key.enctype);
    if (p->family == Family::rc4) {
        static constexpr std::uint8_t SIGNATURE_KEY[] = "signaturekey";  // with its NUL
        auto ksign = TRY(
            hmac(EVP_md5(), key.value.view(), View(SIGNATURE_KEY, sizeof SIGNATURE_KEY), 16));
        Bytes in = le32(rc4_usage(usage));
        in.insert(in.end(), data.begin(), data.end());
        const ntlm::Key tmp = ntlm::md5(in);
        auto sum = TRY(hmac(EVP_md5(), ksign.view(), tmp, 16));
        return Bytes(sum.view().begin(), sum.view().end());
    }
    auto kc = TRY(detail::derive(key, usage, 0x99));
    auto sum = TRY(hmac(digest(*p), kc.view(), data, p->mac_len));
    return Bytes(sum.view().begin(), sum.view().end());
}

errors::Result<bool> verify_checksum(const Key& key, std::int32_t usage, std::int32_t cksumtype,
                                     View data, View sum) {
    if (cksumtype != checksum_type(key.enctype))
        return errors::fail("Kerberos checksum type " + std::to_string(cksumtype) +
                            " does not match the key");
    auto want = TRY(checksum(key, usage, data));
    return want.size() == sum.size() && CRYPTO_memcmp(want.data(), sum.data(), sum.size()) == 0;
}

}  // namespace auth::krb
