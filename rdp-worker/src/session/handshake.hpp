#pragma once
// The first line of standard input: the host's Connect command, checked before anything else
// happens.

#include <cstdint>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "codec/stdout_handle.hpp"
#include "errors/error.hpp"
#include "session/session_end.hpp"
#include "session/session_stdin.hpp"
#include "worker_core/command.hpp"

namespace worker {

// The only protocol_version a Connect may ask for; also the payload of the Connected frame.
inline constexpr std::uint8_t HOST_PROTOCOL_VERSION = 1;

// The Connect to go on with, or the end of the session.
using Handshake = std::variant<command::Connect, SessionEnd>;

// Reads the first line from `in` into a buffer of its own and checks it. No line, a read that
// fails, a line that does not parse or a command other than Connect: the `bad_handshake` event,
// an ErrorText frame as far as it can be written, then SessionEnd::bad_handshake. A Connect
// with another protocol_version: an ErrorText frame and SessionEnd::bad_handshake, or the
// frame's I/O error when it cannot be written. Otherwise the Connect.
boost::asio::awaitable<errors::Result<Handshake>> read_handshake(StdinLineReader& in,
                                                                 StdoutHandle& out);

}  // namespace worker
