#pragma once
// The Kerberos mechanism (OID 1.2.840.113554.1.2.2) on MIT krb5's step interfaces: the initial
// ticket from the password, the service ticket of TERMSRV/<server name>, then an AP-REQ with
// the GSS checksum and mutual authentication; the AP-REP gives the keys for RFC 4121 wrap and
// MIC tokens. krb5 never touches the network here: every KDC message leaves as a KdcRequest
// and every reply comes back through kdc_reply(). Tickets live in a memory cache that ends
// with the mechanism. `make_kerberos_mechanism` (auth/mechanism.hpp) builds it.
//
// The realm: the domain the user gave, upper-cased; without a domain, the realm part of a
// user name of the form user@realm (upper-cased) or the domain of DOMAIN\user. A user name
// with "@" next to a given domain is taken as an enterprise name (user@suffix) in the domain's
// realm, with name canonicalization. Without any realm Kerberos is not tried.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "auth/mechanism.hpp"

namespace auth {

inline constexpr std::array<std::uint8_t, 11> KERBEROS_OID_DER = {
    0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

struct KerberosIdentity {
    std::string name;        // the user principal's one name component
    std::string realm;       // upper-case
    bool enterprise = false; // name is user@suffix, to be canonicalized by the KDC
};

// The principal for `credentials`, or none when no realm can be told.
std::optional<KerberosIdentity> kerberos_identity(const Credentials& credentials);

// GSS flags in the authenticator checksum: mutual authentication, replay and sequence
// detection, confidentiality and integrity.
inline constexpr std::uint32_t KERBEROS_GSS_FLAGS = 0x02 | 0x04 | 0x08 | 0x10 | 0x20;

}  // namespace auth
