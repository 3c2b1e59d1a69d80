#pragma once
// The active loop: server PDUs through the session stage, host commands into input events or
// the end of the session, until the session ends.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "codec/stdout_handle.hpp"
#include "errors/error.hpp"
#include "rdp/desktop_image.hpp"
#include "session/server_stream.hpp"
#include "session/session_end.hpp"
#include "session/session_stdin.hpp"
#include "session/stage.hpp"

namespace worker {

struct ActiveSession {
    std::shared_ptr<ServerReader> reader;
    std::shared_ptr<ServerWriter> writer;
    std::unique_ptr<Stage> stage;
};

// Runs the loop over `image` until the session ends: SessionEnd::normal after Terminated,
// Shutdown or the end of input, each with its SessionEnded frame written;
// SessionEnd::bad_handshake after a second Connect, its ErrorText frame written. Fails with
// "RDP read_pdu", "stage.process", "RDP write response" or "stdin read_line" over the cause,
// with the failures of apply_input_events, or with a frame's I/O error alone.
boost::asio::awaitable<errors::Result<SessionEnd>> run_active_loop(
    ActiveSession session, rdp::DesktopImage& image, std::shared_ptr<StdinLineReader> in,
    StdoutHandle& out);

}  // namespace worker
