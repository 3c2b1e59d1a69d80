#include "session/input.hpp"

#include <variant>

#include "codec/frame_writer.hpp"

namespace worker {

boost::asio::awaitable<errors::Result<void>> apply_input_events(
    Stage& stage, rdp::DesktopImage& image, ServerWriter& server, StdoutHandle& out,
    std::span<const rdp::InputEvent> events) {
    auto outputs = stage.process_input(image, events);
    if (!outputs)
        co_return tv::unexpected(std::move(outputs).error().context("process_fastpath_input"));
    for (const auto& item : *outputs) {
        if (const auto* bytes = std::get_if<rdp::ServerBytes>(&item)) {
            auto written = co_await server.write_all(bytes->bytes);
            if (!written) {
                co_return tv::unexpected(
                    std::move(written).error().context("RDP write fastpath response"));
            }
        } else if (std::holds_alternative<rdp::ImageChanged>(item)) {
            auto sent = co_await send_frame_update(out, image);
            if (!sent) co_return tv::unexpected(std::move(sent).error());
        }
        // Pointer changes, the end of the session and deactivation are the server's to tell;
        // an input step has nothing to say about them.
    }
    co_return errors::Result<void>{};
}

boost::asio::awaitable<errors::Result<void>> shutdown_session(Stage& stage, ServerWriter& server,
                                                              StdoutHandle& out,
                                                              std::string_view reason) {
    // The session ends whatever happens to the request: the host asked for the end (or went
    // away), and a broken connection has nothing left to close gracefully.
    if (auto outputs = stage.request_shutdown()) {
        for (const auto& item : *outputs) {
            if (const auto* bytes = std::get_if<rdp::ServerBytes>(&item)) {
                (void)co_await server.write_all(bytes->bytes);
            }
        }
    }
    co_return co_await send_frame(out, FrameKind::SessionEnded, text_payload(reason));
}

}  // namespace worker
