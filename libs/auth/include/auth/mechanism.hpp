#pragma once
// A security mechanism under CredSSP (NTLM, Kerberos, SPNEGO over Kerberos), in sans-I/O form:
// it turns the peer's context token into its own, and may first ask its caller to carry KDC
// exchanges. CredSSP drives one Mechanism; it never knows which one it is.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/kdc_request.hpp"
#include "auth/secret.hpp"
#include "errors/error.hpp"

namespace auth {

// The user's password logon, as the user gave it. Never logged, never put into an error text.
struct Credentials {
    std::string user;
    SecretText password;
    std::string domain;  // empty when none was given

    // A deliberate second copy (the password cannot be copied by accident).
    Credentials clone() const { return {user, password.clone(), domain}; }
};

// The user and domain names a mechanism logged on with, which CredSSP delegates in its
// TSPasswordCreds so that the server's logon uses the same account.
struct LogonNames {
    std::string user;
    std::string domain;
    friend bool operator==(const LogonNames&, const LogonNames&) = default;
};

struct MechOutput {
    // When set, carry this request and hand the reply to kdc_reply(); token and complete are
    // not meaningful yet.
    std::optional<KdcRequest> kdc_request;
    // The context token for the peer; may be empty.
    std::vector<std::uint8_t> token;
    // The security context is established once this token is delivered.
    bool complete = false;
    // When set, find the KDC of this realm and hand the answer to kdc_located(); the rest is
    // not meaningful yet.
    std::optional<KdcLookup> kdc_lookup;

    // Whether the caller is to do something for the mechanism before it goes on.
    bool asks_caller() const { return kdc_request || kdc_lookup; }
};

class Mechanism {
public:
    virtual ~Mechanism() = default;

    // The mechanism's OID in DER (tag, length and content).
    virtual std::span<const std::uint8_t> oid_der() const = 0;

    // The next step, from the peer's token (empty on the first call). Once the context is
    // complete, a further call with the peer's last token (for example a Kerberos AP-REP that
    // arrives with the server's final answer) verifies it and returns an empty token.
    virtual errors::Result<MechOutput> step(std::span<const std::uint8_t> input) = 0;
    // Resumes after a KDC exchange with the reply (4-byte big-endian length and message).
    virtual errors::Result<MechOutput> kdc_reply(std::vector<std::uint8_t> reply) = 0;
    // Resumes after a KdcLookup with where the realm's KDC is, or none. Mechanisms that never
    // ask fail.
    virtual errors::Result<MechOutput> kdc_located(std::optional<KdcLocation> where);

    // Message protection once the context is established. wrap gives the whole protected
    // message as CredSSP carries it (for NTLM the 16-byte signature followed by the sealed
    // bytes; for Kerberos the RFC 4121 wrap token); unwrap takes the same form back. Each call
    // advances the mechanism's sequence numbers, so calls must follow the message order.
    virtual errors::Result<std::vector<std::uint8_t>> wrap(
        std::span<const std::uint8_t> plaintext) = 0;
    virtual errors::Result<std::vector<std::uint8_t>> unwrap(
        std::span<const std::uint8_t> token) = 0;
    virtual errors::Result<std::vector<std::uint8_t>> get_mic(
        std::span<const std::uint8_t> message) = 0;
    virtual errors::Result<void> verify_mic(std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t> mic) = 0;

    // The names the mechanism logged on with, once it knows them (NTLM's local-account domain
    // comes with the server's CHALLENGE); none where CredSSP should delegate the names as given.
    virtual std::optional<LogonNames> logon_names() const { return std::nullopt; }
    // The KRB-ERROR code (RFC 4120 7.5.9, such as 7 for KDC_ERR_S_PRINCIPAL_UNKNOWN) with which
    // the KDC refused the last exchange of a failed step; none for any other failure. This is
    // what the choice between Kerberos and NTLM is made on, whatever Kerberos code runs below.
    virtual std::optional<std::int32_t> kdc_error_code() const { return std::nullopt; }
};

struct KerberosIdentity;

// The Kerberos mechanism for `identity` (the user's principal, auth/logon_name.hpp) whose
// realm's KDC is `users_kdc`; none without a name, a realm or a server name. The same Kerberos
// of the library's own on every platform. `server_name` is the host part of the service
// principal TERMSRV/<server_name>. A realm that a referral leads to is asked of the caller as a
// KdcLookup. Takes its own copy of the password.
std::optional<std::unique_ptr<Mechanism>> make_kerberos_mechanism(const KerberosIdentity& identity,
                                                                  const SecretText& password,
                                                                  std::string_view server_name,
                                                                  KdcLocation users_kdc);
// The same from the credentials as given, split by split_logon_name first.
std::optional<std::unique_ptr<Mechanism>> make_kerberos_mechanism(const Credentials& credentials,
                                                                  std::string_view server_name,
                                                                  KdcLocation users_kdc);

// The lookup of the user's realm that choose_mechanism needs answered first: none when Kerberos
// is out of the question (no realm can be told, or there is no server name).
std::optional<KdcLookup> users_kdc_lookup(const Credentials& credentials,
                                          std::string_view server_name);

// The mechanism CredSSP runs. The user's name is split once (auth/logon_name.hpp). Where a
// realm can be told and `users_kdc` (the answer to users_kdc_lookup) names its KDC, Kerberos
// under SPNEGO, which gives way to NTLM in the
// same exchange when the KDC refuses the ticket for a reason NTLM does not share (the table
// in mechanism_choice.cpp), before any Kerberos token has gone to the server. Otherwise NTLM,
// whose messages CredSSP then carries raw, without SPNEGO around them, as the common RDP
// clients do and as both Windows and FreeRDP servers accept. Every fall-back to NTLM where
// Kerberos was meant is logged as a warning with its reason.
std::unique_ptr<Mechanism> choose_mechanism(const Credentials& credentials,
                                            std::string_view server_name,
                                            std::optional<KdcLocation> users_kdc);

}  // namespace auth
