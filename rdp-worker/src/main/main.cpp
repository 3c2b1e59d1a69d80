// The worker's entry: the command line, then start-up and the main task. The process ends with
// _Exit so that nothing waits for the blocking pool (a read of standard input may still be in
// progress there) and no static destructor runs while its threads do.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "main/cli.hpp"
#include "main/startup.hpp"

namespace {
// A broken invariant: say what broke and end with 101, whatever thread it happened on.
[[noreturn]] void on_terminate() {
    const char* what = "unknown failure";
    try {
        if (auto e = std::current_exception())
            std::rethrow_exception(e);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "torvanel-rdp-worker: internal error: %s\n", what);
    std::fflush(stderr);
    std::_Exit(101);
}
}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(on_terminate);
#ifndef _WIN32
    // A host that closed its end of standard output must show up as a failed write, not as a
    // signal that kills the worker.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    auto args = worker::parse_or_exit(worker::build_cli(), argc, argv);
    const int code = worker::run_worker(args);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
