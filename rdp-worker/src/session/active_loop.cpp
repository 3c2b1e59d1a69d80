#include "session/active_loop.hpp"

#include <variant>

#include "codec/frame_writer.hpp"
#include "json/text.hpp"
#include "log/log.hpp"
#include "session/input.hpp"
#include "session/log_targets.hpp"
#include "session/session_events.hpp"
#include "worker_core/command.hpp"
#include "worker_core/frame.hpp"
#include "worker_core/input_events.hpp"

namespace worker {

namespace asio = boost::asio;

namespace {

enum class Next { go_on, ended };

// Handles the outputs of one server PDU in order; `ended` after Terminated, whose later items
// are dropped.
asio::awaitable<errors::Result<Next>> handle_outputs(Outputs& outputs,
                                                     const rdp::DesktopImage& image,
                                                     ServerWriter& server, StdoutHandle& out) {
    for (auto& item : outputs) {
        errors::Result<void> frame;  // the frame written for this item, if any
        if (auto* bytes = std::get_if<rdp::ServerBytes>(&item)) {
            auto written = co_await server.write_all(bytes->bytes);
            if (!written)
                co_return tv::unexpected(std::move(written).error().context("RDP write response"));
        } else if (std::holds_alternative<rdp::ImageChanged>(item)) {
            frame = co_await send_frame_update(out, image);
        } else if (std::holds_alternative<rdp::CursorToDefault>(item)) {
            frame = co_await send_frame(out, FrameKind::CursorDefault, {});
        } else if (std::holds_alternative<rdp::CursorToHidden>(item)) {
            frame = co_await send_frame(out, FrameKind::CursorHidden, {});
        } else if (auto* moved = std::get_if<rdp::CursorMoved>(&item)) {
            const auto payload = cursor_position_payload(moved->x, moved->y);
            frame = co_await send_frame(out, FrameKind::CursorPosition, payload);
        } else if (auto* terminated = std::get_if<rdp::Terminated>(&item)) {
            const std::string reason = "server terminated: " + terminated->reason;
            logging::event(logging::Level::info, SESSION_TARGET, "", {{"reason", reason}});
            auto ended = co_await send_frame(out, FrameKind::SessionEnded, text_payload(reason));
            if (!ended) co_return tv::unexpected(std::move(ended).error());
            co_return Next::ended;
        } else if (std::holds_alternative<rdp::DeactivateAll>(item)) {
            // The stack goes on taking PDUs; no reactivation is run.
            logging::event(logging::Level::debug, SESSION_TARGET,
                           "DeactivateAll \u2014 reactivation sequence pending");
        }
        // A pointer shape has no frame: the host draws its own pointer.
        if (!frame) co_return tv::unexpected(std::move(frame).error());
    }
    co_return Next::go_on;
}

// The graceful end that Shutdown and the end of input ask for.
asio::awaitable<errors::Result<SessionEnd>> end_gracefully(Stage& stage, ServerWriter& server,
                                                           StdoutHandle& out,
                                                           std::string_view reason) {
    auto ended = co_await shutdown_session(stage, server, out, reason);
    if (!ended) co_return tv::unexpected(std::move(ended).error());
    co_return SessionEnd::normal;
}

}  // namespace

asio::awaitable<errors::Result<SessionEnd>> run_active_loop(ActiveSession session,
                                                            rdp::DesktopImage& image,
                                                            std::shared_ptr<StdinLineReader> in,
                                                            StdoutHandle& out) {
    SessionSources sources(session.reader, std::move(in));
    Stage& stage = *session.stage;
    ServerWriter& server = *session.writer;
    for (;;) {
        SessionEvent ev = co_await next_session_event(sources);

        if (auto* failed = std::get_if<event::PduFailed>(&ev)) {
            co_return tv::unexpected(std::move(failed->error).context("RDP read_pdu"));
        }
        if (auto* failed = std::get_if<event::LineFailed>(&ev)) {
            co_return tv::unexpected(errors::io_error(failed->error).context("stdin read_line"));
        }
        if (auto* ready = std::get_if<event::PduReady>(&ev)) {
            auto outputs = stage.process_pdu(image, ready->pdu.action, ready->pdu.bytes);
            if (!outputs)
                co_return tv::unexpected(std::move(outputs).error().context("stage.process"));
            auto next = co_await handle_outputs(*outputs, image, server, out);
            if (!next) co_return tv::unexpected(std::move(next).error());
            if (*next == Next::ended) co_return SessionEnd::normal;
            continue;
        }

        const auto read = std::get<event::LineRead>(ev);
        if (read.bytes == 0) {
            logging::event(logging::Level::info, SESSION_TARGET,
                           "stdin EOF \u2014 treating as Shutdown");
            co_return co_await end_gracefully(stage, server, out, "stdin EOF");
        }
        LineBuffer& line = sources.line_buffer();
        auto command = parse_command(json::trim_white_space(line));
        line.clear();
        if (!command) {
            const std::string text = "bad JSON on stdin: " + command.error().one_line();
            logging::event(logging::Level::warn, SESSION_TARGET, "", {{"error", text}});
            auto reported = co_await send_frame(out, FrameKind::ErrorText, text_payload(text));
            if (!reported) co_return tv::unexpected(std::move(reported).error());
            continue;
        }
        if (std::holds_alternative<command::Connect>(*command)) {
            // No graceful end and nothing more to the server: the host broke the protocol.
            auto reported = co_await send_frame(
                out, FrameKind::ErrorText, text_payload("duplicate Connect after session active"));
            if (!reported) co_return tv::unexpected(std::move(reported).error());
            co_return SessionEnd::bad_handshake;
        }
        if (std::holds_alternative<command::Shutdown>(*command)) {
            co_return co_await end_gracefully(stage, server, out, "client shutdown");
        }
        if (const auto* move = std::get_if<command::MouseMove>(&*command)) {
            stage.record_pointer_position(move->x, move->y);
        }
        const auto input = input_event_for(*command);
        const rdp::InputEvent events[1] = {*input};
        auto applied = co_await apply_input_events(stage, image, server, out, events);
        if (!applied) co_return tv::unexpected(std::move(applied).error());
    }
}

}  // namespace worker
