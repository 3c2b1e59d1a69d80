#pragma once
// The connect sequence: from the values of the first Connect command to an established RDP
// connection over TLS, handed to the session driver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/error.hpp"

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
    std::string address);

// One TCP connection to `server`, no second attempt. Fails with "TCP connect failed" over the
// system's text.
boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::socket>> open_connection(
    boost::asio::ip::tcp::endpoint server);

// The name the authentication library knows the server by: `host` with a port of its own, or
// the brackets of a bracketed address with port, taken off.
std::string connector_server_name(std::string_view host);

}  // namespace worker
