// The worker's standard-input line reader on its own: reads every line of standard input
// through StdinLineReader, on a runtime built as the worker builds its own (one io_context run
// by the main thread, the blocking pool beside it), and prints the number of lines and bytes
// read. bench/stdin_bench.py times it against cat of the same bytes.
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "errors/error.hpp"
#include "runtime/runtime.hpp"
#include "session/session_stdin.hpp"

namespace {

struct Totals {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    std::string error;
};

boost::asio::awaitable<void> read_all(worker::Runtime& rt, Totals& totals) {
    worker::StdinLineReader in(rt);
    worker::LineBuffer line;
    for (;;) {
        // As the session's loop takes them: a line already in the buffer without a wait.
        auto ready = in.read_buffered_line(line);
        auto n = ready ? std::move(*ready) : co_await in.read_line(line);
        if (!n) {
            totals.error = errors::io_error_text(n.error());
            break;
        }
        if (*n == 0) break;
        ++totals.lines;
        totals.bytes += *n;
        line.clear();
    }
    rt.io.stop();
}

}  // namespace

int main() {
    boost::asio::io_context io(1);
    boost::asio::thread_pool pool(worker::BLOCKING_POOL_THREADS);
    worker::Runtime rt{io, pool};
    Totals totals;
    boost::asio::co_spawn(io, read_all(rt, totals), boost::asio::detached);
    io.run();
    if (!totals.error.empty()) {
        std::fprintf(stderr, "stdin read failed: %s\n", totals.error.c_str());
        return 1;
    }
    std::printf("%zu lines, %zu bytes\n", totals.lines, totals.bytes);
    std::fflush(stdout);
    // Like the worker, it does not wait for the pool on its way out.
    std::_Exit(0);
}
