#pragma once
// The platform's socket library behind one seam: its address parser and printer, and the
// system resolver. Everything above it (the literal rule, the split at the last ":", the
// first-address rule) is the same on every platform; only these calls and the resolver's error
// texts differ.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/error.hpp"

namespace worker {

// The system's parser of a plain IPv4 or IPv6 address text (no brackets, no zone). A text with
// a NUL byte in it is no address.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text);

// The standard text form of an IPv6 address, without brackets or zone.
std::string ipv6_text(const boost::asio::ip::address_v6& address);

// Blocking: the IPv4 and IPv6 stream addresses of `host` with `port`, in the resolver's order.
// The error holds the resolver's text alone (the caller adds its context): on POSIX
// "failed to lookup address information: " and the resolver's message, or the I/O error text
// of a system error; on Windows the I/O error text of the Winsock error.
errors::Result<std::vector<boost::asio::ip::tcp::endpoint>> system_lookup(const std::string& host,
                                                                          const std::string& port);

}  // namespace worker
