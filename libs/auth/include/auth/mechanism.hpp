#pragma once
// A security mechanism under SPNEGO (NTLM, Kerberos), in sans-I/O form: it turns the peer's
// context token into its own, and may first ask its caller to carry KDC exchanges.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "auth/kdc_request.hpp"
#include "errors/error.hpp"

namespace auth {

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

    // The next step, from the peer's token (empty on the first call).
    virtual tv::expected<MechOutput, errors::Error> step(std::span<const std::uint8_t> input) = 0;
    // Resumes after a KDC exchange with the reply (4-byte big-endian length and message).
    virtual tv::expected<MechOutput, errors::Error> kdc_reply(std::vector<std::uint8_t> reply) = 0;

    // Message protection once the context is established.
    virtual tv::expected<std::vector<std::uint8_t>, errors::Error> wrap(
        std::span<const std::uint8_t> plaintext) = 0;
    virtual tv::expected<std::vector<std::uint8_t>, errors::Error> unwrap(
        std::span<const std::uint8_t> token) = 0;
    virtual tv::expected<std::vector<std::uint8_t>, errors::Error> get_mic(
        std::span<const std::uint8_t> message) = 0;
    virtual tv::expected<void, errors::Error> verify_mic(std::span<const std::uint8_t> message,
                                                         std::span<const std::uint8_t> mic) = 0;
};

}  // namespace auth
