// The choice of the mechanism CredSSP runs: Kerberos under SPNEGO when a KDC is found, raw
// NTLM otherwise.

#include "auth/mechanism.hpp"
#include "auth/ntlm.hpp"
#include "auth/spnego.hpp"

namespace auth {

std::unique_ptr<Mechanism> choose_mechanism(const Credentials& credentials,
                                            std::string_view server_name) {
    if (auto kerberos = make_kerberos_mechanism(credentials, server_name); kerberos && *kerberos)
        return std::make_unique<spnego::SpnegoMechanism>(std::move(*kerberos));
    return std::make_unique<ntlm::NtlmMechanism>(
        credentials, std::string(server_name), ntlm::Inputs{std::nullopt, std::nullopt,
                                                            ntlm::filetime_now()});
}

}  // namespace auth
