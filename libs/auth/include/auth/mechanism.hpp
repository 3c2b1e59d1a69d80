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
#include "errors/error.hpp"

namespace auth {

// The user's password logon. Never logged, never put into an error text.
struct Credentials {
    std::string user;
    std::string password;
    std::string domain;  // empty when none was given
};

struct MechOutput {
    // When set, carry this request and hand the reply to kdc_reply(); token and complete are
    // not meaningful yet.
    std::optional<KdcRequest> kdc_request;
    // The context token for the peer; may be empty.
    std::vector<std::uint8_t> token;
    // The security context is established once this token is delivered.
    bool complete = false;
};

class Mechanism {
public:
    virtual ~Mechanism() = default;

    // The mechanism's OID in DER (tag, length and content).
    virtual std::span<const std::uint8_t> oid_der() const = 0;

    // The next step, from the peer's token (empty on the first call). Once the context is
    // complete, a further call with the peer's last token (for example a Kerberos AP-REP that
    // arrives with the server's final answer) verifies it and returns an empty token.
    virtual tv::expected<MechOutput, errors::Error> step(std::span<const std::uint8_t> input) = 0;
    // Resumes after a KDC exchange with the reply (4-byte big-endian length and message).
    virtual tv::expected<MechOutput, errors::Error> kdc_reply(std::vector<std::uint8_t> reply) = 0;

    // Message protection once the context is established. wrap gives the whole protected
    // message as CredSSP carries it (for NTLM the 16-byte signature followed by the sealed
    // bytes; for Kerberos the RFC 4121 wrap token); unwrap takes the same form back. Each call
    // advances the mechanism's sequence numbers, so calls must follow the message order.
    virtual tv::expected<std::vector<std::uint8_t>, errors::Error> wrap(
        std::span<const std::uint8_t> plaintext) = 0;
    virtual tv::expected<std::vector<std::uint8_t>, errors::Error> unwrap(
        std::span<const std::uint8_t> token) = 0;
    virtual tv::expected<std::vector<std::uint8_t>, errors::Error> get_mic(
        std::span<const std::uint8_t> message) = 0;
    virtual tv::expected<void, errors::Error> verify_mic(std::span<const std::uint8_t> message,
                                                         std::span<const std::uint8_t> mic) = 0;
};

// The Kerberos mechanism, when the library finds a KDC for the user's realm by its own means;
// none otherwise, and CredSSP then uses NTLM. `server_name` is the host part of the service
// principal TERMSRV/<server_name>. A library built without MIT krb5 (TORVANEL_KERBEROS off)
// gives, where a KDC is found, a mechanism whose every step fails with
// KERBEROS_ABSENT_TEXT, so that such a logon ends with that error rather than with NTLM.
inline constexpr std::string_view KERBEROS_ABSENT_TEXT =
    "Kerberos is not available: this build has no MIT krb5";
std::optional<std::unique_ptr<Mechanism>> make_kerberos_mechanism(const Credentials& credentials,
                                                                  std::string_view server_name);

// The mechanism CredSSP runs: Kerberos under SPNEGO when make_kerberos_mechanism finds a KDC,
// otherwise NTLM, whose messages CredSSP then carries raw, without SPNEGO around them, as the
// common RDP clients do and as both Windows and FreeRDP servers accept.
std::unique_ptr<Mechanism> choose_mechanism(const Credentials& credentials,
                                            std::string_view server_name);

}  // namespace auth
