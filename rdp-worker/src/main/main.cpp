// The worker's entry: the command line, then start-up and the main task. The process ends with
// _Exit so that nothing waits for the blocking pool (a read of standard input may still be in
// progress there) and no static destructor runs while its threads do.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "wire/utf16.hpp"
#endif

#include "main/cli.hpp"
#include "main/startup.hpp"

namespace {
// A broken invariant: say what broke and end with 101, whatever thread it happened on.
[[noreturn]] void on_terminate() {
    const char* what = "unknown failure";
    try {
        if (auto e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "torvanel-rdp-worker: internal error: %s\n", what);
    std::fflush(stderr);
    std::_Exit(101);
}

[[noreturn]] void run(const std::vector<std::string>& argv) {
    std::set_terminate(on_terminate);
#ifdef _WIN32
    // The standard streams carry exact bytes: no CR before each LF of a text, and no end of
    // input at a 0x1A byte in the host's commands, as the C runtime's text mode would make.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // A host that closed its end of standard output must show up as a failed write, not as a
    // signal that kills the worker.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    auto args = worker::parse_or_exit(worker::build_cli(), argv);
    const int code = worker::run_worker(args);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
}  // namespace

#ifdef _WIN32
// The arguments as Windows keeps them, in UTF-16: the ANSI ones would carry only what the code
// page has, and "?" for the rest. One that is not valid Unicode reaches the parser as bytes
// that are not UTF-8, which it refuses as it does everywhere.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> argv;
    for (int i = 0; i < argc; ++i) argv.push_back(wire::wtf8_from_utf16(wargv[i]));
    run(argv);
}
#else
int main(int argc, char** argv) { run(std::vector<std::string>(argv, argv + argc)); }
#endif
