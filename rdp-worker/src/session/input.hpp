#pragma once
// The host's input commands on their way to the server, and the graceful end of a session
// that Shutdown and the end of input ask for.

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/stdout_handle.hpp"
#include "errors/error.hpp"
#include "rdp/desktop_image.hpp"
#include "session/server_stream.hpp"
#include "session/stage.hpp"

namespace worker {

// Hands `events` to the stage and forwards what it gives back: bytes to the server and, for
// each redraw, the whole image as a FrameUpdate frame; other outputs are dropped. Fails with
// "process_fastpath_input" or "RDP write fastpath response" over the cause, or with a frame's
// I/O error alone.
boost::asio::awaitable<errors::Result<void>> apply_input_events(
    Stage& stage, rdp::DesktopImage& image, ServerWriter& server, StdoutHandle& out,
    std::span<const rdp::InputEvent> events);

// Sends the stage's shutdown request to the server as far as it goes (failures there are
// ignored) and writes the SessionEnded frame with `reason`; fails only with that frame's I/O
// error, its text alone. Does not wait for the server's answer.
boost::asio::awaitable<errors::Result<void>> shutdown_session(Stage& stage, ServerWriter& server,
                                                              StdoutHandle& out,
                                                              std::string_view reason);

}  // namespace worker
