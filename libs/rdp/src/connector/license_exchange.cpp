/*
 * Runs the client side of the RDP licensing phase as a state machine that takes one server
 * licensing PDU per call to step and returns the bytes to send, which are empty when nothing is
 * sent. The states run wait_request, wait_challenge, wait_license, done. A license request makes
 * the client draw a random premaster secret, encrypt it with the key from the server certificate
 * and derive keys_ from it. The platform challenge and the new license are then decrypted with rc4
 * under those keys and checked against their MACs. A valid-client error message ends the phase
 * from any state before done.
 */
#include "rdp/connector/license_exchange.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "errors/try.hpp"
#include "log/log.hpp"

namespace rdp {

namespace {

constexpr std::string_view TARGET = "rdp::connector::licensing";

// Maps the server's licensing error codes to text for the failure message. Codes not listed, such
// as 0x05, give "unknown error".
const char* license_error_name(std::uint32_t code) {
    switch (code) {
        case 0x01: return "invalid server certificate";
        case 0x02: return "no license";
        case 0x03: return "invalid MAC";
        case 0x04: return "invalid scope";
        case 0x06: return "no license server";
        case 0x08: return "invalid client";
        case 0x0B: return "invalid product id";
        case 0x0C: return "invalid message length";
        default: return "unknown error";
    }
}

// Wraps a text cause as a general licensing StackError, used for out-of-order PDUs and MAC
// mismatches. Errors reported by the server use the reason kind instead.
tv::unexpected<StackError> fail(std::string cause) {
    return stack_fail("licensing", StackErrorKind::general, {}, errors::Error(std::move(cause)));
}

}  // namespace

// Fills the whole span from OpenSSL's RAND_bytes. When the generator reports failure it throws, so
// a caller never gets a partly filled buffer without an error.
RandomSource system_random() {
    return [](std::span<std::uint8_t> out) {
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
            throw std::runtime_error("the system random generator failed");
    };
}

// A missing hardware id becomes four zero words, so the challenge response always has an id to
// encode.
LicenseExchange::LicenseExchange(std::string user_name, std::string machine_name,
                                 std::optional<std::array<std::uint32_t, 4>> hardware_id,
                                 RandomSource random)
    : user_name_(std::move(user_name)),
      machine_name_(std::move(machine_name)),
      hardware_id_(hardware_id.value_or(std::array<std::uint32_t, 4>{})),
      random_(std::move(random)) {}

StackResult<std::vector<std::uint8_t>> LicenseExchange::step(const pdu::ServerLicensePdu& pdu) {
    using namespace rdp::pdu;
    // After done, any licensing PDU is a protocol error and is not processed again.
    if (state_ == State::done) return fail("licensing message after the licensing phase");

    // Error messages are accepted in any state before done. STATUS_VALID_CLIENT means the server
    // skips licensing, so the phase ends and nothing is sent.
    if (auto* e = std::get_if<LicenseErrorMessage>(&pdu)) {
        if (e->error_code == STATUS_VALID_CLIENT) {
            logging::event(logging::Level::debug, TARGET, "server reports a valid client");
            state_ = State::done;
            return std::vector<std::uint8_t>{};
        }
        // Sixteen bytes hold "0x", eight hex digits and the terminator. For example, code 0x0B
        // gives "server licensing error: invalid product id (0x0000000b)".
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", e->error_code);
        return stack_fail("licensing", StackErrorKind::reason,
                          std::string("server licensing error: ") +
                              license_error_name(e->error_code) + " (" + code + ")");
    }

    if (auto* req = std::get_if<ServerLicenseRequest>(&pdu)) {
        if (state_ != State::wait_request) return fail("unexpected license request");
        auto key = TRY(read_license_certificate(req->server_certificate.data));
        std::array<std::uint8_t, 48> premaster{};
        // client_random_ is kept because it feeds the key derivation and is also sent in the
        // request.
        random_(client_random_);
        random_(premaster);
        // The premaster secret leaves the client only in this encrypted form, as the request's
        // random blob.
        auto encrypted = TRY(rsa_encrypt_le(key, premaster));
        // keys_ supplies the encryption key and the MAC salt key that both later steps use.
        keys_ = derive_license_keys(premaster, client_random_, req->server_random);
        // Wipes the secret once its encrypted copy and the derived keys exist.
        OPENSSL_cleanse(premaster.data(), premaster.size());
        ClientNewLicenseRequest out;
        out.platform_id = platform_id_;
        out.client_random = client_random_;
        out.encrypted_premaster_secret = LicenseBlob{BB_RANDOM_BLOB, std::move(encrypted)};
        out.user_name = user_name_;
        out.machine_name = machine_name_;
        logging::event(logging::Level::debug, TARGET, "new license request");
        // From here only a platform challenge is accepted.
        state_ = State::wait_challenge;
        return encode_client_license(out);
    }

    if (auto* ch = std::get_if<ServerPlatformChallenge>(&pdu)) {
        if (state_ != State::wait_challenge) return fail("unexpected platform challenge");
        const auto challenge = rc4(keys_.encryption_key, ch->encrypted_challenge.data);
        // The MAC is computed over the decrypted challenge, so a wrong key or tampered data fails
        // here before any reply is built.
        if (license_mac(keys_.mac_salt_key, challenge) != ch->mac)
            return fail("platform challenge MAC does not match");
        const auto response = encode_platform_challenge_response_data(challenge);
        const auto hwid = encode_client_hardware_id(platform_id_, hardware_id_);
        // The MAC covers the plaintext response followed by the plaintext hardware id, while each
        // is encrypted on its own.
        std::vector<std::uint8_t> mac_data(response);
        mac_data.insert(mac_data.end(), hwid.begin(), hwid.end());
        ClientPlatformChallengeResponse out;
        out.encrypted_response.data = rc4(keys_.encryption_key, response);
        out.encrypted_hwid.data = rc4(keys_.encryption_key, hwid);
        out.mac = license_mac(keys_.mac_salt_key, mac_data);
        logging::event(logging::Level::debug, TARGET, "platform challenge response");
        state_ = State::wait_license;
        return encode_client_license(out);
    }

    // Every other alternative has been handled above, so the remaining one is taken as
    // ServerNewLicense. std::get throws std::bad_variant_access if the variant holds any other
    // type.
    const auto& lic = std::get<ServerNewLicense>(pdu);
    if (state_ != State::wait_license) return fail("unexpected license");
    const auto info = rc4(keys_.encryption_key, lic.encrypted_license_info.data);
    // As with the challenge, the MAC is checked over the decrypted license info.
    if (license_mac(keys_.mac_salt_key, info) != lic.mac) return fail("license MAC does not match");
    // The licence is not kept: the next connection runs the exchange again.
    logging::event(logging::Level::debug, TARGET,
                   lic.upgrade ? "upgraded license received" : "new license received");
    // A license, like a valid-client message, ends the phase with nothing to send.
    state_ = State::done;
    return std::vector<std::uint8_t>{};
}

}  // namespace rdp
