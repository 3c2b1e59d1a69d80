#pragma once
// The per-message tokens of the Kerberos GSS mechanism (RFC 4121 section 4.2): wrap tokens with
// confidentiality, and MIC tokens. Both directions are here so that each side can be checked
// against the other; the mechanism itself only makes initiator tokens and reads acceptor ones.

#include <krb5.h>

#include <cstdint>
#include <span>
#include <vector>

#include "errors/error.hpp"

namespace auth::detail {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

enum class Sender { initiator, acceptor };

// A krb5 view of bytes that krb5 only reads.
inline krb5_data krb5_view(View v) {
    krb5_data d{};
    d.length = static_cast<unsigned int>(v.size());
    d.data = const_cast<char*>(reinterpret_cast<const char*>(v.data()));
    return d;
}

struct CfxKey {
    krb5_context ctx = nullptr;
    const krb5_keyblock* key = nullptr;
    bool acceptor_subkey = false;  // the key is the acceptor's subkey from the AP-REP
};

// Session key types of the older token formats, which these tokens do not serve.
bool cfx_enctype(krb5_enctype enctype);

// A sealed wrap token: header, then the encryption of plaintext, 16 filler bytes and the
// header (EC 16, RRC 0).
tv::expected<Bytes, errors::Error> cfx_wrap(const CfxKey& k, Sender sender, std::uint64_t seq,
                                            View plaintext);
// The plaintext of a wrap token (sealed or not) from `sender` with sequence number `seq`, any
// EC and RRC. Fails on a short or malformed token, wrong flags, another sequence number, or a
// token that does not decrypt or verify.
tv::expected<Bytes, errors::Error> cfx_unwrap(const CfxKey& k, Sender sender, std::uint64_t seq,
                                              View token);

tv::expected<Bytes, errors::Error> cfx_mic(const CfxKey& k, Sender sender, std::uint64_t seq,
                                           View message);
tv::expected<void, errors::Error> cfx_verify_mic(const CfxKey& k, Sender sender,
                                                 std::uint64_t seq, View message, View mic);

}  // namespace auth::detail
