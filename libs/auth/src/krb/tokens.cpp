#include "krb/tokens.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string>

#include "errors/try.hpp"

namespace auth::krb {

namespace {

// Key usages of RFC 4121 section 2.
constexpr std::int32_t ACCEPTOR_SEAL = 22;
constexpr std::int32_t ACCEPTOR_SIGN = 23;
constexpr std::int32_t INITIATOR_SEAL = 24;
constexpr std::int32_t INITIATOR_SIGN = 25;

constexpr std::uint8_t FLAG_SENT_BY_ACCEPTOR = 0x01;
constexpr std::uint8_t FLAG_SEALED = 0x02;
constexpr std::uint8_t FLAG_ACCEPTOR_SUBKEY = 0x04;

constexpr std::size_t HEADER = 16;
constexpr std::uint16_t FILLER = 16;

using Header = std::array<std::uint8_t, HEADER>;

std::uint8_t base_flags(const CfxKey& k, Sender sender) {
    std::uint8_t f = 0;
    if (sender == Sender::acceptor) f |= FLAG_SENT_BY_ACCEPTOR;
    if (k.acceptor_subkey) f |= FLAG_ACCEPTOR_SUBKEY;
    return f;
}

void put_seq(std::uint8_t* at, std::uint64_t seq) {
    for (int i = 0; i < 8; ++i) at[i] = std::uint8_t(seq >> (8 * (7 - i)));
}


errors::Result<void> usable(const CfxKey& k) {
    if (!k.key) return errors::fail("Kerberos security context not established");
    if (!cfx_enctype(k.key->enctype)) {
        return errors::fail("Kerberos session key type " + enctype_name(k.key->enctype) +
                            " has no RFC 4121 message protection");
    }
    return {};
}

errors::Result<Bytes> token_checksum(const CfxKey& k, std::int32_t usage, View data) {
    return TRY(checksum(*k.key, usage, data), "Kerberos checksum");
}

// The flags of a token from `sender`, the sealed bit aside. A token that claims the other
// direction, or disagrees about the acceptor's subkey, is refused.
errors::Result<void> check_flags(const CfxKey& k, Sender sender, std::uint8_t flags,
                                 const char* what) {
    if ((flags & ~(FLAG_SENT_BY_ACCEPTOR | FLAG_SEALED | FLAG_ACCEPTOR_SUBKEY)) != 0 ||
        (flags & (FLAG_SENT_BY_ACCEPTOR | FLAG_ACCEPTOR_SUBKEY)) != base_flags(k, sender)) {
        return errors::fail(std::string(what) + " has unexpected flags");
    }
    return {};
}

}  // namespace

bool cfx_enctype(std::int32_t enctype) {
    return supported(enctype) && enctype != std::int32_t(Enctype::rc4_hmac);
}

errors::Result<Bytes> cfx_wrap(const CfxKey& k, Sender sender, std::uint64_t seq, View plaintext) {
    TRY(usable(k));
    Header h{0x05,
             0x04,
             std::uint8_t(base_flags(k, sender) | FLAG_SEALED),
             0xFF,
             std::uint8_t(FILLER >> 8),
             std::uint8_t(FILLER),
             0,
             0};
    put_seq(h.data() + 8, seq);

    Bytes plain;
    plain.reserve(plaintext.size() + FILLER + HEADER);
    plain.insert(plain.end(), plaintext.begin(), plaintext.end());
    plain.insert(plain.end(), FILLER, 0xFF);
    plain.insert(plain.end(), h.begin(), h.end());

    const auto usage = sender == Sender::initiator ? INITIATOR_SEAL : ACCEPTOR_SEAL;
    auto sealed = encrypt(*k.key, usage, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!sealed) return tv::unexpected(std::move(sealed).error().context("Kerberos wrap"));
    Bytes token(h.begin(), h.end());
    token.insert(token.end(), sealed->begin(), sealed->end());
    return token;
}

errors::Result<Bytes> cfx_unwrap(const CfxKey& k, Sender sender, View token) {
    TRY(usable(k));
    if (token.size() < HEADER) return errors::fail("Kerberos wrap token too short");
    if (token[0] != 0x05 || token[1] != 0x04 || token[3] != 0xFF) {
        return errors::fail("not a Kerberos wrap token");
    }
    const std::uint8_t flags = token[2];
    TRY(check_flags(k, sender, flags, "Kerberos wrap token"));
    const std::uint16_t ec = std::uint16_t((token[4] << 8) | token[5]);
    const std::uint16_t rrc = std::uint16_t((token[6] << 8) | token[7]);

    // Undo the right rotation of everything after the header.
    Bytes body(token.begin() + HEADER, token.end());
    if (!body.empty()) {
        std::rotate(body.begin(), body.begin() + std::ptrdiff_t(rrc % body.size()), body.end());
    }

    if (flags & FLAG_SEALED) {
        const auto usage = sender == Sender::initiator ? INITIATOR_SEAL : ACCEPTOR_SEAL;
        auto opened = TRY(decrypt(*k.key, usage, body), "Kerberos unwrap");
        Bytes plain = std::move(opened);
        if (plain.size() < std::size_t(HEADER) + ec) {
            return errors::fail("Kerberos wrap token too short");
        }
        // The encrypted copy of the header must match the one in the clear; its RRC is 0.
        const auto copy = plain.end() - HEADER;
        const bool same = std::equal(token.begin(), token.begin() + 6, copy) &&
                          std::equal(token.begin() + 8, token.begin() + HEADER, copy + 8);
        if (!same) return errors::fail("Kerberos wrap token header does not match");
        plain.resize(plain.size() - HEADER - ec);
        return plain;
    }

    // Integrity only: plaintext, then a checksum of EC bytes over plaintext and the header
    // with EC and RRC taken as zero.
    if (body.size() < ec) return errors::fail("Kerberos wrap token too short");
    const std::size_t data_len = body.size() - ec;
    Bytes signed_part(body.begin(), body.begin() + std::ptrdiff_t(data_len));
    signed_part.insert(signed_part.end(), token.begin(), token.begin() + HEADER);
    std::fill_n(signed_part.end() - HEADER + 4, 4, 0);
    const auto usage = sender == Sender::initiator ? INITIATOR_SEAL : ACCEPTOR_SEAL;
    auto expected = TRY(token_checksum(k, usage, signed_part));
    if (expected.size() != ec || CRYPTO_memcmp(expected.data(), body.data() + data_len, ec) != 0) {
        return errors::fail("Kerberos wrap token checksum does not verify");
    }
    body.resize(data_len);
    return body;
}

errors::Result<Bytes> cfx_mic(const CfxKey& k, Sender sender, std::uint64_t seq, View message) {
    TRY(usable(k));
    Header h{0x04, 0x04, base_flags(k, sender), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    put_seq(h.data() + 8, seq);
    Bytes signed_part(message.begin(), message.end());
    signed_part.insert(signed_part.end(), h.begin(), h.end());
    auto sum = TRY(token_checksum(k, sender == Sender::initiator ? INITIATOR_SIGN : ACCEPTOR_SIGN,
                                  signed_part));
    Bytes token(h.begin(), h.end());
    token.insert(token.end(), sum.begin(), sum.end());
    return token;
}

errors::Result<void> cfx_verify_mic(const CfxKey& k, Sender sender, View message, View mic) {
    TRY(usable(k));
    if (mic.size() < HEADER) return errors::fail("Kerberos MIC token too short");
    if (mic[0] != 0x04 || mic[1] != 0x04 ||
        !std::all_of(mic.begin() + 3, mic.begin() + 8, [](std::uint8_t b) { return b == 0xFF; })) {
        return errors::fail("not a Kerberos MIC token");
    }
    if (mic[2] & FLAG_SEALED) return errors::fail("Kerberos MIC token has unexpected flags");
    TRY(check_flags(k, sender, mic[2], "Kerberos MIC token"));
    Bytes signed_part(message.begin(), message.end());
    signed_part.insert(signed_part.end(), mic.begin(), mic.begin() + HEADER);
    auto sum = TRY(token_checksum(k, sender == Sender::initiator ? INITIATOR_SIGN : ACCEPTOR_SIGN,
                                  signed_part));
    if (sum.size() != mic.size() - HEADER ||
        CRYPTO_memcmp(sum.data(), mic.data() + HEADER, sum.size()) != 0) {
        return errors::fail("Kerberos MIC does not verify");
    }
    return {};
}

}  // namespace auth::krb
