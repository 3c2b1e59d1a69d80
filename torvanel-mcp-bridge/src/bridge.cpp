#include "bridge.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "catalogue.hpp"
#include "discovery.hpp"
#include "forward.hpp"
#include "json/reader.hpp"
#include "json/text.hpp"
#include "rpc.hpp"
#include "stdio.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace bridge {

namespace {

// The id of a line that is no Request: the member "id" of the line read as a plain JSON
// object, or null whenever there is no such thing.
json::Value recover_id(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return nullptr;
    const json::Value* id = v->find("id");
    return id ? *id : json::Value();
}

std::string line_text(std::string_view what, std::string_view detail) {
    std::string s(what);
    s.append(detail);
    return s;
}

Response dispatch(Runtime& runtime, Request& req, std::optional<HostConn>& host_cache) {
    json::Value id = std::move(*req.id);
    if (req.method == "initialize") return initialize_result(std::move(id));
    if (req.method == "tools/list") return tools_list_result(std::move(id));
    if (req.method != "tools/call") {
        return error_response(std::move(id), METHOD_NOT_FOUND, "method not found: " + req.method);
    }
    // The host is looked for before the tool name is: while it cannot be found, every call
    // gets the same answer, whatever it asks for.
    if (!host_cache) {
        auto loaded = load_host(runtime);
        if (!loaded) {
            return error_response(std::move(id), HOST_ERROR,
                                  loaded.error().context("cannot reach Torvanel").one_line());
        }
        diagnostic(
            line_text("connected to Torvanel MCP server on port ", std::to_string(loaded->port)));
        host_cache.emplace(std::move(*loaded));
    }
    return handle_tools_call(std::move(id), req.params, *host_cache);
}

}  // namespace

errors::Result<void> run_bridge(Runtime& runtime, int in_fd, int out_fd) {
    diagnostic(line_text(SERVER_NAME, line_text(" v", line_text(SERVER_VERSION, " starting"))));
    std::optional<HostConn> host_cache;
    BufferedWriter out(out_fd, STDOUT_BUFFER_SIZE);
    LineReader in(in_fd);

    for (;;) {
        auto line = in.read_line();
        if (!line) {
            diagnostic(line_text("stdin read error: ", line.error().one_line()));
            break;
        }
        if (line->empty()) break;
        std::string_view text = *line;
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
            if (text.ends_with('\r')) text.remove_suffix(1);
        }
        text = json::trim_white_space(text);
        if (text.empty()) continue;

        auto req = parse_request(text);
        Response answer;
        if (!req) {
            answer = error_response(recover_id(text), PARSE_ERROR,
                                    req.error().context("parse error").one_line());
        } else if (!req->id) {
            diagnostic(line_text("notification received: ", req->method));
            continue;
        } else {
            answer = dispatch(runtime, *req, host_cache);
        }
        if (auto written = write_response(out, answer); !written) {
            (void)out.flush();
            return written;
        }
    }
    diagnostic(line_text(SERVER_NAME, ": stdin closed, exiting"));
    (void)out.flush();
    return {};
}

int bridge_main() {
#ifdef _WIN32
    // Answers end in a bare line feed; the C runtime must not turn it into CR LF.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
#else
    // A client that closes our stdout must give a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::set_terminate([] {
        std::string what = "torvanel-mcp-bridge: internal error";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what += ": ";
                what += ex.what();
            } catch (...) {
            }
        }
        (void)write_all(2, what + "\n");
        std::_Exit(101);
    });

    auto runtime = Runtime::build();
    if (!runtime) {
        (void)write_all(2,
                        runtime.error().context("Failed building the Runtime").one_line() + "\n");
        return 101;
    }
    auto result = run_bridge(**runtime);
    runtime->reset();
    if (!result) {
        if (!write_all(2, result.error().exit_form())) return 101;
        return 1;
    }
    return 0;
}

}  // namespace bridge
