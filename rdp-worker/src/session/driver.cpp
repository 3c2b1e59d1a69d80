#include "session/driver.hpp"

// g++ 12 takes the coroutine frame's own operator delete for a mismatch with the operator new
// that allocated the frame (a false report on run_session's frame).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <new>
#include <optional>
#include <string>

#include "codec/frame_writer.hpp"
#include "log/log.hpp"
#include "session/active_loop.hpp"
#include "session/connect.hpp"
#include "session/handshake.hpp"
#include "session/log_targets.hpp"
#include "session/stage.hpp"

namespace worker {

namespace asio = boost::asio;

namespace {

// The desktop image (the Connect width and height, not a size the server announces) and the
// stage from the connection, then the loop.
asio::awaitable<errors::Result<SessionEnd>> run_connected_session(
    ServerConnection connection, const command::Connect& connect,
    std::shared_ptr<StdinLineReader> in, StdoutHandle& out) {
    std::optional<rdp::DesktopImage> image;
    try {
        image.emplace(connect.width, connect.height);
    } catch (const std::bad_alloc&) {
        co_return errors::fail("cannot allocate a desktop image of " +
                               std::to_string(connect.width) + "x" +
                               std::to_string(connect.height) + " pixels");
    }
    ActiveSession session{connection.stream, connection.stream, make_stage(connection.result)};
    co_return co_await run_active_loop(std::move(session), *image, std::move(in), out);
}

}  // namespace

asio::awaitable<errors::Result<SessionEnd>> run_session(Runtime& rt,
                                                        std::shared_ptr<StdinLineReader> in,
                                                        StdoutHandle& out) {
    auto handshake = co_await read_handshake(*in, out);
    if (!handshake) co_return tv::unexpected(std::move(handshake).error());
    if (auto* end = std::get_if<SessionEnd>(&*handshake)) co_return *end;
    const auto connect = std::get<command::Connect>(std::move(*handshake));

    // Only the server's address is logged: the rest of Connect holds the credentials.
    logging::event(logging::Level::info, SESSION_TARGET, "RDP worker connecting",
                   {{"host", connect.host}, {"port", connect.port}});
    auto connection = co_await connect_session(rt, connect);
    if (!connection) {
        const std::string text = connection.error().one_line();
        logging::event(logging::Level::error, SESSION_TARGET, "RDP connection failed",
                       {{"error", text}});
        (void)co_await send_frame(out, FrameKind::ErrorText, text_payload(text));
        co_return SessionEnd::connect_failed;
    }
    const std::uint8_t version[1] = {HOST_PROTOCOL_VERSION};
    auto announced = co_await send_frame(out, FrameKind::Connected, version);
    if (!announced) co_return tv::unexpected(std::move(announced).error());

    co_return co_await run_connected_session(std::move(*connection), connect, std::move(in), out);
}

}  // namespace worker
