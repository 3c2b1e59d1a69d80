#pragma once
// CredSSP (MS-CSSP, versions 2 to 6; we send 6) as a sans-I/O client: the TSRequest messages,
// the binding of the exchange to the server's TLS public key, and the delegation of the
// password credentials once the server has proved it holds that key.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/kdc_request.hpp"
#include "auth/mechanism.hpp"
#include "errors/error.hpp"

namespace auth::credssp {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline constexpr std::int64_t CREDSSP_VERSION = 6;
// From this version on the public key is bound through a nonce and SHA-256 hashes.
inline constexpr std::int64_t NONCE_VERSION = 5;

struct TsRequest {
    std::int64_t version = CREDSSP_VERSION;
    std::vector<Bytes> nego_tokens;
    std::optional<Bytes> auth_info;
    std::optional<Bytes> pub_key_auth;
    std::optional<std::uint32_t> error_code;  // an NTSTATUS
    std::optional<Bytes> client_nonce;
};

Bytes encode(const TsRequest& request);
// One whole TSRequest with nothing behind it.
errors::Result<TsRequest> decode_ts_request(View in);
// The size of the TSRequest that starts `in`, from its header alone; none while the header
// is incomplete. The stack frames its reads of CredSSP messages with it.
errors::Result<std::optional<std::size_t>> ts_request_size(View in);

// TSCredentials { credType 1, TSPasswordCreds { domain, user, password } } with the texts in
// UTF-16LE, built in secret bytes from the first byte to the last: no part of the encoding is
// ever in a buffer that is freed without being zeroed.
errors::Result<SecretBytes> encode_ts_credentials(const LogonNames& names,
                                                  const SecretText& password);
errors::Result<Credentials> decode_ts_credentials(View in);

// SHA-256 of the magic text (with its terminating zero), the nonce and the public key.
Bytes client_server_hash(View nonce, View public_key);
Bytes server_client_hash(View nonce, View public_key);

// "STATUS_LOGON_FAILURE (0xC000006D)" for the codes a logon commonly fails with, else the
// code alone ("0xC0000001").
std::string ntstatus_text(std::uint32_t status);

struct Step {
    enum class Kind {
        send,         // write `message`; read the server's answer when expects_reply
        kdc_request,  // carry `kdc` and hand the reply to kdc_reply()
        kdc_lookup,   // find the KDC `lookup` names (auth/kdc_discovery.hpp) and hand the
                      // answer to kdc_located()
    };
    Kind kind = Kind::send;
    Bytes message;
    bool expects_reply = true;
    std::optional<KdcRequest> kdc;
    std::optional<KdcLookup> lookup;
};

struct Options {
    std::optional<std::array<std::uint8_t, 32>> nonce;  // random when not given
};

class CredsspClient {
public:
    enum class State { initial, negotiating, awaiting_public_key, done, failed };

    // `server_public_key` is the content of the subjectPublicKey BIT STRING of the server's
    // certificate, without the unused-bits octet. The mechanism is chosen as choose_mechanism
    // says (auth/mechanism.hpp); when Kerberos may be used, the first step asks where the KDC
    // of the user's realm is.
    static CredsspClient start(Credentials credentials, Bytes server_public_key,
                               std::string server_name);
    CredsspClient(Credentials credentials, Bytes server_public_key,
                  std::unique_ptr<Mechanism> mechanism, Options options = {});
    ~CredsspClient();
    CredsspClient(CredsspClient&&) noexcept;
    CredsspClient& operator=(CredsspClient&&) noexcept;

    // The first call takes no bytes and gives the first message; each later call takes the
    // server's TSRequest. Fails on a message that does not decode, on an error code from the
    // server, on a failure of the mechanism and when the server's public-key proof does not
    // match; no error text carries a credential or key.
    errors::Result<Step> step(View server_bytes);
    // The same with the server's TSRequest already decoded.
    errors::Result<Step> step_request(const TsRequest& server_request);
    // Resumes with the reply to the last kdc_request step.
    errors::Result<Step> kdc_reply(Bytes reply);
    // Resumes with the answer to the last kdc_lookup step: the KDC, or none where none is found.
    errors::Result<Step> kdc_located(std::optional<KdcLocation> where);

    State state() const { return state_; }
    bool done() const { return state_ == State::done; }

private:
    errors::Result<Step> after_mech(errors::Result<MechOutput> out);
    errors::Result<Step> fail(errors::Error e);
    errors::Result<Step> finish(const TsRequest& answer);

    Credentials credentials_;
    Bytes public_key_;
    std::unique_ptr<Mechanism> mech_;  // none until the first step has chosen it
    std::string server_name_;
    std::array<std::uint8_t, 32> nonce_{};
    State state_ = State::initial;
    std::int64_t peer_version_ = CREDSSP_VERSION;
};

}  // namespace auth::credssp
