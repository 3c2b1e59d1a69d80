#pragma once
// Frames on the worker's standard output, written on the runtime's blocking pool while the
// calling task waits: each frame is whole and flushed when the call returns.

#include <cstdint>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "codec/stdout_handle.hpp"
#include "errors/error.hpp"
#include "rdp/desktop_image.hpp"
#include "worker_core/frame.hpp"

namespace worker {

// write_gathered_frame_to / write_frame_to on `out`. The payload must stay alive until the
// call returns.
boost::asio::awaitable<tv::expected<void, std::error_code>> write_gathered_frame(
    StdoutHandle& out, FrameKind kind, std::span<const FramePiece> payload);
boost::asio::awaitable<tv::expected<void, std::error_code>> write_frame(StdoutHandle& out,
                                                                        FrameKind kind,
                                                                        FramePiece payload);

// write_frame as the session passes a failure on: the I/O error's text alone, no context.
boost::asio::awaitable<errors::Result<void>> send_frame(StdoutHandle& out, FrameKind kind,
                                                        FramePiece payload);

// One FrameUpdate frame of the whole image: width and height, then the pixel bytes as they
// are, written straight from the image. "frame too large" when the image does not fit one
// frame. A failure is the I/O error's text alone.
boost::asio::awaitable<errors::Result<void>> send_frame_update(StdoutHandle& out,
                                                               const rdp::DesktopImage& image);

}  // namespace worker
