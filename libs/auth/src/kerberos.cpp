// The Kerberos mechanism of the library: the library's own client (src/krb) for the user's
// principal, the same on every platform.

#include "auth/kerberos.hpp"

#include "krb/gss.hpp"

namespace auth {

std::optional<std::unique_ptr<Mechanism>> make_kerberos_mechanism(const KerberosIdentity& identity,
                                                                  const SecretText& password,
                                                                  std::string_view server_name,
                                                                  KdcLocation users_kdc) {
    if (identity.name.empty() || identity.realm.empty() || server_name.empty()) return std::nullopt;
    krb::TicketRequest r;
    r.client = {identity.enterprise ? krb::NT_ENTERPRISE : krb::NT_PRINCIPAL, {identity.name}};
    r.realm = identity.realm;
    r.password = password.clone();
    r.canonicalize = identity.canonicalize;
    r.service = {krb::NT_SRV_INST, {"TERMSRV", std::string(server_name)}};
    // The user's realm is found already; any other is one a referral leads to, asked of the
    // caller once.
    r.kdcs.emplace(identity.realm, std::move(users_kdc));
    // An enterprise name is delegated whole, without a domain, as NTLM sends it.
    LogonNames names = identity.enterprise ? LogonNames{identity.name, ""}
                                           : LogonNames{identity.name, identity.realm};
    return krb::make_gss_mechanism(std::move(r), std::move(names));
}

}  // namespace auth
