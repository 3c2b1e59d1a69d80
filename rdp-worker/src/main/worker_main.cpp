#include "main/worker_main.hpp"

#include <memory>

#include "codec/stdout_handle.hpp"
#include "log/log.hpp"
#include "session/driver.hpp"
#include "session/log_targets.hpp"
#include "session/session_stdin.hpp"

namespace worker {

namespace {
int exit_code(SessionEnd end) {
    switch (end) {
        case SessionEnd::normal: return 0;
        case SessionEnd::connect_failed: return EXIT_CONNECT_FAILED;
        case SessionEnd::bad_handshake: return EXIT_BAD_HANDSHAKE;
    }
    return EXIT_SESSION_FAILED;
}
}  // namespace

boost::asio::awaitable<int> worker_main(Runtime& rt) {
    auto in = std::make_shared<StdinLineReader>(rt);
    StdoutHandle out(rt);
    auto result = co_await run_session(rt, std::move(in), out);
    if (!result) {
        logging::event(logging::Level::error, WORKER_TARGET, "worker session failed",
                       {{"error", result.error().one_line()}});
        co_return EXIT_SESSION_FAILED;
    }
    co_return exit_code(*result);
}

}  // namespace worker
