#include "codec/frame_writer.hpp"

#include "runtime/runtime.hpp"

namespace worker {

boost::asio::awaitable<tv::expected<void, std::error_code>> write_gathered_frame(
    StdoutHandle& out, FrameKind kind, std::span<const FramePiece> payload) {
    // Checked here too so that an oversized frame costs no trip to the pool.
    if (auto length = frame_length(payload); !length) co_return tv::unexpected(length.error());
    co_return co_await run_blocking(out.runtime(), [&out, kind, payload] {
        return write_gathered_frame_to(out, kind, payload);
    });
}

boost::asio::awaitable<tv::expected<void, std::error_code>> write_frame(StdoutHandle& out,
                                                                        FrameKind kind,
                                                                        FramePiece payload) {
    co_return co_await write_gathered_frame(out, kind, std::span<const FramePiece>(&payload, 1));
}

namespace {
errors::Result<void> as_chain(const tv::expected<void, std::error_code>& written) {
    if (!written) return tv::unexpected(errors::io_error(written.error()));
    return {};
}
}  // namespace

boost::asio::awaitable<errors::Result<void>> send_frame(StdoutHandle& out, FrameKind kind,
                                                        FramePiece payload) {
    co_return as_chain(co_await write_frame(out, kind, payload));
}

boost::asio::awaitable<errors::Result<void>> send_frame_update(StdoutHandle& out,
                                                               const rdp::DesktopImage& image) {
    const auto size = frame_update_size(image.width(), image.height());
    // The pixels go out from the image itself: the task waits for the write, so nothing draws
    // into the image meanwhile, and a copy would cost as much as the write.
    const FramePiece payload[2] = {size, image.pixels()};
    co_return as_chain(co_await write_gathered_frame(out, FrameKind::FrameUpdate, payload));
}

}  // namespace worker
