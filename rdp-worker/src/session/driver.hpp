#pragma once
// The session driver: the handshake, the connect sequence and the Connected frame, then the
// active loop until the session ends.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "codec/stdout_handle.hpp"
#include "errors/error.hpp"
#include "runtime/runtime.hpp"
#include "session/session_end.hpp"
#include "session/session_stdin.hpp"

namespace worker {

// How the session ended (read_handshake's end, SessionEnd::connect_failed after a failed
// connect sequence, reported in the `connection_failed` event and an ErrorText frame as far
// as it can be written, or the active loop's end), or the error chain of a failed session:
// the failures of read_handshake and run_active_loop, the I/O error of the Connected frame,
// or the desktop image that cannot be allocated.
boost::asio::awaitable<errors::Result<SessionEnd>> run_session(Runtime& rt,
                                                               std::shared_ptr<StdinLineReader> in,
                                                               StdoutHandle& out);

}  // namespace worker
