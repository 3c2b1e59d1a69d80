#pragma once
// SPNEGO (RFC 4178, with the Windows forms of MS-SPNG) around one inner mechanism: the
// NegTokenInit with the mechanism list and the optimistic token, the NegTokenResp exchange
// and the mechListMIC over the mechanism list.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "auth/mechanism.hpp"
#include "errors/error.hpp"

namespace auth::spnego {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// 1.3.6.1.5.5.2 in DER.
inline constexpr std::uint8_t SPNEGO_OID[] = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

struct NegTokenInit {
    std::vector<Bytes> mech_types;  // each a DER OID (tag, length, content)
    std::optional<Bytes> mech_token;
    std::optional<Bytes> mech_list_mic;
};

enum class NegState : std::uint8_t {
    accept_completed = 0,
    accept_incomplete = 1,
    reject = 2,
    request_mic = 3,
};

struct NegTokenResp {
    std::optional<NegState> state;
    std::optional<Bytes> supported_mech;  // a DER OID
    std::optional<Bytes> response_token;
    std::optional<Bytes> mech_list_mic;
};

// The MechTypeList SEQUENCE in DER: what mechListMIC protects.
Bytes mech_type_list(const std::vector<Bytes>& mech_types);

// The initial context token: [APPLICATION 0] { SPNEGO OID, [0] NegTokenInit }.
Bytes encode_init(const NegTokenInit& init);
// [1] NegTokenResp.
Bytes encode_resp(const NegTokenResp& resp);

// Both forms of the initial token are read: RFC 4178's NegTokenInit and MS-SPNG's
// NegTokenInit2 (negHints in [3], mechListMIC in [4]).
errors::Result<NegTokenInit> decode_init(View in);
errors::Result<NegTokenResp> decode_resp(View in);

// SPNEGO over one inner mechanism, which it offers alone.
class SpnegoMechanism final : public Mechanism {
public:
    explicit SpnegoMechanism(std::unique_ptr<Mechanism> inner);

    std::span<const std::uint8_t> oid_der() const override;
    errors::Result<MechOutput> step(std::span<const std::uint8_t> input) override;
    errors::Result<MechOutput> kdc_reply(std::vector<std::uint8_t> reply) override;
    errors::Result<MechOutput> kdc_located(std::optional<KdcLocation> where) override;
    errors::Result<std::vector<std::uint8_t>> wrap(
        std::span<const std::uint8_t> plaintext) override;
    errors::Result<std::vector<std::uint8_t>> unwrap(std::span<const std::uint8_t> token) override;
    errors::Result<std::vector<std::uint8_t>> get_mic(
        std::span<const std::uint8_t> message) override;
    errors::Result<void> verify_mic(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> mic) override;

    std::optional<LogonNames> logon_names() const override { return inner_->logon_names(); }
    std::optional<std::int32_t> kdc_error_code() const override { return inner_->kdc_error_code(); }

    enum class State { initial, exchanging, complete, failed };
    State state() const { return state_; }

private:
    errors::Result<MechOutput> after_inner(errors::Result<MechOutput> out);
    errors::Result<MechOutput> fail(errors::Error e);

    std::unique_ptr<Mechanism> inner_;
    Bytes mech_list_;
    State state_ = State::initial;
    bool inner_complete_ = false;
    bool mic_sent_ = false;
    bool mic_received_ = false;
    std::optional<NegState> server_state_;
};

}  // namespace auth::spnego
