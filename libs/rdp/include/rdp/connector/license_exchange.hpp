#pragma once
// The client side of the licensing phase. The server either ends it at once (an error message
// with STATUS_VALID_CLIENT) or runs the exchange: license request -> new license request,
// platform challenge -> platform challenge response, then a new or upgraded license (which is
// not kept) or the valid-client message.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rdp/pdu/licensing.hpp"

namespace rdp {

// Fills the span with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
// The system's cryptographic random generator.
RandomSource system_random();

class LicenseExchange {
public:
    enum class State { wait_request, wait_challenge, wait_license, done };

    LicenseExchange(std::string user_name, std::string machine_name,
                    std::optional<std::array<std::uint32_t, 4>> hardware_id, RandomSource random);

    State state() const noexcept { return state_; }

    // Handles one server licensing message; gives the client's answer (empty when none).
    // Fails with context "licensing": a server error other than STATUS_VALID_CLIENT (kind
    // reason), a message that does not fit the state, a certificate that cannot be used, or a
    // MAC that does not match.
    StackResult<std::vector<std::uint8_t>> step(const pdu::ServerLicensePdu& pdu);

private:
    std::string user_name_;
    std::string machine_name_;
    std::array<std::uint32_t, 4> hardware_id_{};
    RandomSource random_;
    State state_ = State::wait_request;
    std::array<std::uint8_t, 32> client_random_{};
    pdu::LicenseKeys keys_;
    std::uint32_t platform_id_ = pdu::CLIENT_OS_ID_WINNT_POST_52 | pdu::CLIENT_IMAGE_ID_MICROSOFT;
};

}  // namespace rdp
