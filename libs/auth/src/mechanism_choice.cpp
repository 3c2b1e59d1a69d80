// The choice of the mechanism CredSSP runs: Kerberos under SPNEGO when a KDC is found, raw
// NTLM otherwise.

#include "auth/mechanism.hpp"

namespace auth {

#ifndef TV_AUTH_HAS_KERBEROS
// Stand-in until the Kerberos part is built in: no KDC is ever found.
std::optional<std::unique_ptr<Mechanism>> make_kerberos_mechanism(const Credentials&,
                                                                  std::string_view) {
    return std::nullopt;
}
#endif

}  // namespace auth
