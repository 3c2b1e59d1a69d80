#include "session/handshake.hpp"

#include <optional>
#include <string>

#include "codec/frame_writer.hpp"
#include "json/text.hpp"
#include "log/log.hpp"
#include "session/log_targets.hpp"

namespace worker {

boost::asio::awaitable<errors::Result<Handshake>> read_handshake(StdinLineReader& in,
                                                                 StdoutHandle& out) {
    std::optional<command::Connect> connect;
    std::string error;
    {
        LineBuffer first;
        auto read = co_await in.read_line(first);
        if (!read) {
            error = "stdin read failed: " + errors::io_error_text(read.error());
        } else if (*read == 0) {
            error = "stdin closed before Connect command";
        } else if (auto command = parse_command(json::trim_white_space(first)); !command) {
            error = "failed to parse first stdin line as JSON Command: " +
                    command.error().one_line();
        } else if (auto* c = std::get_if<command::Connect>(&*command)) {
            connect = std::move(*c);
        } else {
            error = "expected Connect as first command";
        }
    }
    if (!connect) {
        logging::event(logging::Level::error, SESSION_TARGET, "bad stdin handshake",
                       {{"error", error}});
        // The end is the same whether the host can still be told or not.
        (void)co_await send_frame(out, FrameKind::ErrorText, text_payload(error));
        co_return SessionEnd::bad_handshake;
    }
    if (connect->protocol_version != HOST_PROTOCOL_VERSION) {
        const std::string text = "unsupported protocol_version (expected " +
                                 std::to_string(HOST_PROTOCOL_VERSION) + ")";
        auto reported = co_await send_frame(out, FrameKind::ErrorText, text_payload(text));
        if (!reported) co_return tv::unexpected(std::move(reported).error());
        co_return SessionEnd::bad_handshake;
    }
    co_return std::move(*connect);
}

}  // namespace worker
