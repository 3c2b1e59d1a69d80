#pragma once
// The per-message tokens of the Kerberos GSS mechanism (RFC 4121 section 4.2): wrap tokens with
// confidentiality, and MIC tokens. Both directions are here so that each side can be checked
// against the other; the mechanism itself only makes initiator tokens and reads acceptor ones.

#include <cstdint>
#include <span>
#include <vector>

#include "errors/error.hpp"
#include "crypto.hpp"

namespace auth::krb {

enum class Sender { initiator, acceptor };

struct CfxKey {
    const Key* key = nullptr;
    bool acceptor_subkey = false;  // the key is the acceptor's subkey from the AP-REP
};

// Whether the key's type has these tokens (RC4-HMAC has the older format of RFC 4757).
bool cfx_enctype(std::int32_t enctype);

// A sealed wrap token: header, then the encryption of plaintext, 16 filler bytes and the
// header (EC 16, RRC 0).
errors::Result<Bytes> cfx_wrap(const CfxKey& k, Sender sender, std::uint64_t seq, View plaintext);
// The plaintext of a wrap token (sealed or not) from `sender`, any EC and RRC. Fails on a
// short or malformed token, wrong flags, or a token that does not decrypt or verify.
//
// The sequence number is not held against an expected one. The context asks for no replay
// detection of its own, and RFC 4121 (4.2.6, with RFC 2743's supplementary status) makes a
// repeated or out-of-order number a note beside a good token, not a failure; some Windows
// acceptors sign their final mechListMIC with sequence number 0. The number stays covered by
// the checksum or the encrypted header copy, so it cannot be altered on the way.
errors::Result<Bytes> cfx_unwrap(const CfxKey& k, Sender sender, View token);

errors::Result<Bytes> cfx_mic(const CfxKey& k, Sender sender, std::uint64_t seq, View message);
// Checks a MIC token from `sender` over `message`; its sequence number as for cfx_unwrap.
errors::Result<void> cfx_verify_mic(const CfxKey& k, Sender sender, View message, View mic);

}  // namespace auth::krb
