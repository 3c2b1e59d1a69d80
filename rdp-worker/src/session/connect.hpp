#pragma once
// The connect sequence: from the values of the first Connect command to an established RDP
// connection over TLS, handed to the session driver.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/error.hpp"
#include "runtime/runtime.hpp"
#include "rdp/connection_result.hpp"
#include "worker_core/command.hpp"
#include "session/server_stream.hpp"

namespace worker {

// "host:port" with the port in decimal; the host goes in unchanged.
std::string address_text(std::string_view host, std::uint16_t port);

// A literal socket address: an IPv4 address, or an IPv6 address in square brackets (with an
// optional numeric zone), then ":" and a port. Anything else is a name for the resolver.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The one address the connection goes to: the literal itself, or the first address the system
// resolver gives for the text before the last ":" (the lookup runs off the runtime thread).
// Fails with "DNS lookup failed" over the resolver's text, or "DNS returned no addresses".
boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::endpoint>> resolve_server_address(
    Runtime& rt, std::string address);

// One TCP connection to `server`, no second attempt. Fails with "TCP connect failed" over the
// system's text.
boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::socket>> open_connection(
    boost::asio::ip::tcp::endpoint server);

// The name the authentication library knows the server by: `host` with a port of its own, or
// the brackets of a bracketed address with port, taken off.
std::string connector_server_name(std::string_view host);

// An established RDP connection: the stack's outcome of the connection sequence and the
// framed stream over TLS, as the read and the write half of the active loop.
struct ServerConnection {
    rdp::ConnectionResult result;
    std::shared_ptr<ServerStream> stream;
};

// The connect sequence for the values of Connect: resolve, TCP, the negotiation in the clear,
// TLS, then the rest of the connection sequence (CredSSP when the server chose it). Logs
// nothing and arms no timer. The error's outermost text is the failed step's: "DNS lookup
// failed", "DNS returned no addresses", "TCP connect failed", "local_addr", "pre-TLS
// negotiation failed", "TLS upgrade failed", "server public key" or "RDP finalize failed".
boost::asio::awaitable<errors::Result<ServerConnection>> connect_session(
    Runtime& rt, const command::Connect& connect);

}  // namespace worker
