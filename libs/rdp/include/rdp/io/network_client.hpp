#pragma once
// The caller-supplied carrier of the authentication library's KDC exchanges. The CredSSP step
// of the connection sequence calls `send` once per request, one request at a time.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/kdc_request.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::io {

class NetworkClient {
public:
    virtual ~NetworkClient() = default;
    // The reply: a 4-byte big-endian length and the KDC's message; or the failure.
    virtual boost::asio::awaitable<StackResult<std::vector<std::uint8_t>>> send(
        const auth::KdcRequest& request) = 0;
};

}  // namespace rdp::io
