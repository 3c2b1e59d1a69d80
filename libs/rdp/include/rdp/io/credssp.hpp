#pragma once
// The CredSSP step of the connection finalization: the authentication library runs CredSSP
// over the framed TLS stream, its KDC lookups answered by the caller's locator and its KDC
// exchanges carried by the caller's network client. `finish_connect` calls it only when the
// server selected PROTOCOL_HYBRID or PROTOCOL_HYBRID_EX.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/credssp.hpp"
#include "wire/secret.hpp"
#include "rdp/io/framed_stream.hpp"
#include "rdp/io/kdc_locator.hpp"
#include "rdp/io/network_client.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::io {

struct CredsspInputs {
    std::string username;
    wire::SecretText password;
    std::optional<std::string> domain;
    std::uint32_t selected_protocol = 0;
    std::string server_name;
    std::vector<std::uint8_t> server_public_key;
};

// Runs CredSSP to its end, waiting at most `wait_limit` for each server message. Fails with
// the StackError of the step that failed (network errors "read frame by hint" / "write all",
// "timed out waiting for the server" as the cause of the first, the library's failure under
// context "CredSSP").
boost::asio::awaitable<StackResult<void>> perform_credssp(FramedStream& stream,
                                                          const CredsspInputs& inputs,
                                                          NetworkClient& kdc, KdcLocator& locator,
                                                          std::chrono::milliseconds wait_limit);

namespace detail {
// perform_credssp with the CredSSP client already made: the seam through which tests hand in
// a client over a mechanism of their own. Fails as perform_credssp does.
boost::asio::awaitable<StackResult<void>> run_credssp(FramedStream& stream,
                                                      auth::credssp::CredsspClient client,
                                                      NetworkClient& kdc, KdcLocator& locator,
                                                      std::chrono::milliseconds wait_limit);
}  // namespace detail

}  // namespace rdp::io
