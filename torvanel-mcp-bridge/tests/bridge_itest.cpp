// The built program against a loopback host server of the test's own, with the discovery
// files in a temporary folder that XDG_CONFIG_HOME points at.
//
// The same tests run the Windows build under Wine (scripts/test-windows):
//   TORVANEL_BRIDGE_PROGRAM   what to start instead of this build's program
//                             (tests/e2e/windows-bridge)
//   TORVANEL_BRIDGE_APPDATA   the Wine prefix's roaming folder as a path of this machine; its
//                             Torvanel sub-folder is then the one the tests write. The cases
//                             then run one after the other, never as parallel processes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_server.hpp"
#include "test_support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using testing_support::HostServer;
using testing_support::ReceivedRequest;
using testing_support::Reply;

const std::string BANNER = "torvanel-mcp-bridge v0.1.0 starting\n";
const std::string SHUTDOWN = "torvanel-mcp-bridge: stdin closed, exiting\n";

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The system's texts in the answers, which differ between this machine and Wine.
struct OsTexts {
    std::string missing_folder, refused, broken_pipe;
};

const OsTexts& os_texts() {
    static const OsTexts native{"No such file or directory (os error 2)",
                                "Connection refused (os error 111)", "Broken pipe (os error 32)"};
    // Wine reports a Unix pipe whose reader has gone as not connected; Windows's own pipes
    // say "closed" (code 232) there.
    static const OsTexts wine{"Path not found (os error 3)", "Connection refused (os error 10061)",
                              "Pipe not connected (os error 233)"};
    return env_or_null("TORVANEL_BRIDGE_APPDATA") ? wine : native;
}

// Replies by the tool's arguments: a JSON string "<status>:<body>" asks for that reply.
Reply scripted(const ReceivedRequest& req) {
    const std::string& b = req.body;
    if (b.size() >= 2 && b.front() == '"') {
        const std::string inner = b.substr(1, b.size() - 2);
        if (inner == "json") return Reply{200, R"({"ok":true})"};
        const auto colon = inner.find(':');
        if (colon != std::string::npos) {
            return Reply{std::stoi(inner.substr(0, colon)), inner.substr(colon + 1)};
        }
    }
    return Reply{200, "echo " + req.target + " " + b};
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* appdata = env_or_null("TORVANEL_BRIDGE_APPDATA")) {
            root_ = appdata;
            owns_root_ = false;
            fs::remove_all(root_ / "Torvanel");
            return;
        }
        char tmpl[] = "/tmp/bridge-itest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        process_.reset();
        std::error_code ec;
        fs::remove_all(owns_root_ ? root_ : root_ / "Torvanel", ec);
    }

    void put(const std::string& name, const std::string& contents) {
        fs::create_directories(root_ / "Torvanel");
        std::ofstream(root_ / "Torvanel" / name, std::ios::binary) << contents;
    }
    void publish(std::uint16_t port, const std::string& token = "s3cret-token") {
        put("mcp-port", std::to_string(port) + "\r\n");
        put("mcp-token", token + "\n");
    }
    ChildProcess& start() {
        // Proxy settings in the environment must change nothing: the bridge connects straight.
        const char* program = env_or_null("TORVANEL_BRIDGE_PROGRAM");
        process_.emplace(program ? program : BRIDGE_BINARY, std::vector<std::string>{},
                         std::vector<std::string>{"XDG_CONFIG_HOME=" + root_.string(),
                                                  "http_proxy=http://127.0.0.1:9",
                                                  "HTTP_PROXY=http://127.0.0.1:9",
                                                  "all_proxy=http://127.0.0.1:9", "NO_PROXY"});
        return *process_;
    }
    // Sends one line and returns the answer line.
    std::string ask(const std::string& line) {
        process_->send(line);
        auto answer = process_->read_line();
        EXPECT_TRUE(answer.has_value()) << "no answer to " << line;
        return answer.value_or("");
    }
    static std::string call(int id, const std::string& params) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":)" + params + "}";
    }
    static std::string error_line(int id, int code, const std::string& message) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
               std::to_string(code) + R"(,"message":")" + message + R"("}})";
    }
    static std::string text_line(int id, const std::string& text) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"result":{"content":[{"text":")" + text + R"(","type":"text"}]}})";
    }
    // Closes stdin, then checks the exit code and returns all of stderr.
    std::string finish(int expected_code = 0) {
        process_->close_stdin();
        EXPECT_EQ(process_->read_line(std::chrono::seconds(5)), std::nullopt);
        std::string err = process_->read_stderr();
        EXPECT_EQ(process_->wait(), expected_code);
        return err;
    }

    fs::path root_;
    bool owns_root_ = true;
    std::optional<ChildProcess> process_;
};

TEST_F(Bridge, InputThatEndsAtOnce) {
    start();
    EXPECT_EQ(finish(), BANNER + SHUTDOWN);
}

// Lines that need no host: framing, trimming, dispatch, notifications and parse errors.
TEST_F(Bridge, Transcript) {
    auto& p = start();
    const std::string init_result =
        R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"torvanel-mcp-bridge","version":"0.1.0"}}})";
    p.write("\n   \n\t\r\n\xE3\x80\x80\xC2\xA0\n");  // nothing but white space: no answer
    EXPECT_EQ(
        ask(R"(  {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}} )"),
        R"({"jsonrpc":"2.0","id":1,)" + init_result);
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":"s","method":"initialize"})"
                  "\r"),
              R"({"jsonrpc":"2.0","id":"s",)" + init_result);
    const std::string list = ask(
        R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"method":"tools\/list","params":7})");
    EXPECT_EQ(list.size(), 4537u + 12u);
    EXPECT_EQ(list.substr(0, 46), R"({"jsonrpc":"2.0","id":{"a":2,"b":1},"result":{)");

    p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    p.send(R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"ping"}})");
    p.send(R"(["2.0",null,"caf\u00e9"])");
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})"),
              error_line(2, -32601, "method not found: notifications/initialized"));
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"),
              error_line(3, -32601, "method not found: ping"));
    EXPECT_EQ(ask(R"(["2.0",4,"Initialize"])"),
              error_line(4, -32601, "method not found: Initialize"));

    EXPECT_EQ(
        ask("hello"),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})");
    EXPECT_EQ(
        ask("\xEF\xBB\xBF"
            R"({"jsonrpc":"2.0","id":5,"method":"initialize"})"),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})");
    EXPECT_EQ(
        ask(R"({"jsonrpc":"2.0","id":7,"method":3})"),
        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32700,"message":"parse error: invalid type: integer `3`, expected a string at line 1 column 34"}})");
    EXPECT_EQ(
        ask(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})"),
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32700,"message":"parse error: duplicate field `id` at line 1 column 28"}})");
    EXPECT_EQ(
        ask(R"({"jsonrpc":"2.0","id":8,"method":"x"} {"id":9})"),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 39"}})");
    EXPECT_EQ(
        ask(R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])"),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid type: map, expected a string at line 1 column 1"}})");
    EXPECT_EQ(
        ask("{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"x\",\"params\":\"\t\"}"),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 51"}})");
    // A last line without its line feed is a line like any other.
    p.write(R"({"jsonrpc":"2.0","id":9,"method":"initialize"})");
    p.close_stdin();
    EXPECT_EQ(p.read_line(), R"({"jsonrpc":"2.0","id":9,)" + init_result);
    EXPECT_EQ(p.read_line(), std::nullopt);
    EXPECT_EQ(p.read_stderr(), BANNER + "notification received: notifications/initialized\n" +
                                   "notification received: tools/call\n" +
                                   "notification received: caf\xC3\xA9\n" + SHUTDOWN);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(Bridge, HostIsLoadedOnceAndAFailedLoadIsTriedAgain) {
    HostServer server(scripted);
    start();
    const std::string missing =
        "cannot reach Torvanel: mcp-port file not found — is Torvanel running?: " +
        os_texts().missing_folder;
    EXPECT_EQ(ask(call(1, R"({"name":"nope"})")), error_line(1, -32000, missing));
    put("mcp-port", "70000");
    put("mcp-token", "t");
    EXPECT_EQ(ask(call(2, "null")),
              error_line(2, -32000,
                         "cannot reach Torvanel: mcp-port contains invalid port number: number too "
                         "large to fit in target type"));
    EXPECT_EQ(process_->stderr_so_far(), BANNER);

    publish(server.port());
    EXPECT_EQ(ask(call(3, R"({"name":"nope"})")), error_line(3, -32602, "unknown tool: nope"));
    EXPECT_EQ(ask(call(4, R"({"name":"ping"})")), text_line(4, "echo /net/ping null"));
    // Once found, the host's files are never read again.
    publish(1);
    fs::remove_all(root_ / "Torvanel");
    EXPECT_EQ(ask(call(5, R"({"name":"git_log","arguments":{}})")),
              text_line(5, "echo /git/log {}"));
    EXPECT_EQ(finish(), BANNER + "connected to Torvanel MCP server on port " +
                            std::to_string(server.port()) + "\n" + SHUTDOWN);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Bridge, ParamsAndArgumentsAndTheRequestOnTheWire) {
    HostServer server(scripted);
    publish(server.port(), " token with  inner spaces ");
    start();
    const std::pair<std::string, std::string> refused[] = {
        {"null", "missing required param: name"},
        {"[]", "missing required param: name"},
        {R"("x")", "missing required param: name"},
        {R"({"name":5})", "missing required param: name"},
        {R"({"name":null})", "missing required param: name"},
        {R"({"name":"Ping"})", "unknown tool: Ping"},
        {R"({"name":""})", "unknown tool: "},
    };
    int id = 0;
    for (const auto& [params, message] : refused) {
        ++id;
        EXPECT_EQ(ask(call(id, params)), error_line(id, -32602, message)) << params;
    }
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":50,"method":"tools/call"})"),
              error_line(50, -32602, "missing required param: name"));
    EXPECT_TRUE(server.requests().empty());

    const std::pair<std::string, std::string> bodies[] = {
        {R"({"name":"ping"})", "null"},
        {R"({"name":"ping","arguments":null})", "null"},
        {R"({"name":"ping","arguments":[1,2.50,true]})", "[1,2.5,true]"},
        {R"({"arguments":{"b":1,"a":{"d":"\u00e9","c":"\/"}},"name":"subnet","other":1})",
         "{\"a\":{\"c\":\"/\",\"d\":\"\xC3\xA9\"},\"b\":1}"},
    };
    for (const auto& [params, body] : bodies) {
        ask(call(++id, params));
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().body, body) << params;
    }
    ask(call(++id, R"({"name":"ping","arguments":"x"})"));
    EXPECT_EQ(server.requests().back().body, "\"x\"");

    const auto req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/net/ping");
    EXPECT_EQ(req.version, "HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"host", "127.0.0.1:" + std::to_string(server.port())},
        {"authorization", "Bearer token with  inner spaces"},
        {"content-type", "application/json"},
        {"accept", "*/*"},
        {"content-length", "3"},
    };
    EXPECT_EQ(req.headers, headers);
    finish();
}

TEST_F(Bridge, EveryStatusClassAndReplyText) {
    HostServer server(scripted);
    publish(server.port());
    start();
    const std::pair<std::string, std::string> cases[] = {
        {"json", text_line(1, R"({\"ok\":true})")},
        {"200:", text_line(2, "")},
        {"204:", text_line(3, "")},
        {"299:fine", text_line(4, "fine")},
        {"300:pick", error_line(5, -32000, "Torvanel returned HTTP 300 Multiple Choices: pick")},
        {"404:nothing here",
         error_line(6, -32000, "Torvanel returned HTTP 404 Not Found: nothing here")},
        {"500:", error_line(7, -32000, "Torvanel returned HTTP 500 Internal Server Error: ")},
        {"599:odd", error_line(8, -32000, "Torvanel returned HTTP 599 <unknown status code>: odd")},
        {"401:bad token",
         error_line(9, -32000, "Torvanel returned HTTP 401 Unauthorized: bad token")},
    };
    int id = 0;
    for (const auto& [args, answer] : cases) {
        ++id;
        EXPECT_EQ(ask(call(id, R"({"name":"dns","arguments":")" + args + R"("})")), answer);
    }
    finish();
}

TEST_F(Bridge, InvalidUtf8InTheReplyBecomesReplacementCharacters) {
    HostServer server([](const ReceivedRequest&) {
        return Reply{200,
                     "a\xFF"
                     "b\xE2\x80"
                     "c\xF0\x9F\x98\x80"};
    });
    publish(server.port());
    start();
    EXPECT_EQ(ask(call(1, R"({"name":"whois"})")), text_line(1,
                                                             "a\xEF\xBF\xBD"
                                                             "b\xEF\xBF\xBD"
                                                             "c\xF0\x9F\x98\x80"));
    finish();
}

TEST_F(Bridge, ABodyCutShortIsAFailureWhateverTheStatus) {
    HostServer server([](const ReceivedRequest& req) {
        const std::string status = req.target == "/net/dns" ? "200 OK" : "500 Oops";
        return Reply{0, "", "HTTP/1.1 " + status + "\r\ncontent-length: 10\r\n\r\nabc", true};
    });
    publish(server.port());
    start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    for (const std::string tool : {"dns", "wol"}) {
        const std::string path = tool == "dns" ? "/net/dns" : "/net/wol";
        EXPECT_EQ(ask(call(1, R"({"name":")" + tool + R"("})")),
                  error_line(1, -32000,
                             "reading response body from " + base + path +
                                 ": error decoding response body: connection closed before "
                                 "message completed"));
    }
    finish();
}

TEST_F(Bridge, RefusedConnectionAndPortZero) {
    std::uint16_t port;
    {
        HostServer gone(scripted);
        port = gone.port();
    }
    publish(port);
    start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sessions/list";
    EXPECT_EQ(
        ask(call(1, R"({"name":"list_sessions"})")),
        error_line(1, -32000,
                   "HTTP POST to " + url + " failed: error sending request for url (" + url +
                       "): error trying to connect: tcp connect error: " + os_texts().refused));
    finish();

    publish(0);
    start();
    const std::string answer = ask(call(1, R"({"name":"ping"})"));
    EXPECT_EQ(
        answer.rfind(
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"HTTP POST to http://127.0.0.1:0/net/ping failed: error sending request for url (http://127.0.0.1:0/net/ping): )",
            0),
        0u)
        << answer;
    finish();
}

TEST_F(Bridge, TokenWithAControlCharacterIsNeverSent) {
    HostServer server(scripted);
    publish(server.port(), "sec\x01ret");
    start();
    const std::string answer = ask(call(1, R"({"name":"ping"})"));
    EXPECT_EQ(answer,
              error_line(1, -32000,
                         "HTTP POST to http://127.0.0.1:" + std::to_string(server.port()) +
                             "/net/ping failed: builder error: failed to parse header value"));
    EXPECT_TRUE(server.requests().empty());
    const std::string err = finish();
    EXPECT_EQ(err.find("sec"), std::string::npos);
}

TEST_F(Bridge, AnswersLeaveInRequestOrder) {
    HostServer server([](const ReceivedRequest& req) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return Reply{200, req.body};
    });
    publish(server.port());
    auto& p = start();
    // Everything at once: the slow call must still be answered before the lines after it.
    p.write(call(1, R"({"name":"ping","arguments":1})") + "\n" +
            R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n" +
            call(3, R"({"name":"ping","arguments":3})") + "\n" + "x\n");
    EXPECT_EQ(p.read_line(), text_line(1, "1"));
    EXPECT_EQ(p.read_line(), error_line(2, -32601, "method not found: ping"));
    EXPECT_EQ(p.read_line(), text_line(3, "3"));
    EXPECT_EQ(p.read_line().value_or("").substr(0, 30), R"({"jsonrpc":"2.0","id":null,"er)");
    finish();
}

TEST_F(Bridge, InvalidUtf8OnStdinEndsTheRunNormally) {
    auto& p = start();
    p.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
            "\n"
            "{\"a\xFF\"}\n"
            R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
            "\n");
    EXPECT_EQ(p.read_line(), error_line(1, -32601, "method not found: ping"));
    EXPECT_EQ(p.read_line(std::chrono::seconds(5)), std::nullopt);
    EXPECT_EQ(p.read_stderr(),
              BANNER + "stdin read error: stream did not contain valid UTF-8\n" + SHUTDOWN);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(Bridge, ClosedStdoutEndsWithExitCodeOne) {
    // A short answer waits in the write buffer and fails when it is flushed; one longer than
    // the buffer is written straight through and fails there.
    HostServer server([](const ReceivedRequest&) { return Reply{200, std::string(10000, 'r')}; });
    publish(server.port());
    const std::pair<std::string, std::string> cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "flushing stdout"},
        {call(1, R"({"name":"ping"})"), "writing to stdout"},
    };
    for (const auto& [line, context] : cases) {
        auto& p = start();
        p.close_stdout();
        p.send(line);
        EXPECT_EQ(p.wait(), 1) << line;
        const std::string err = p.read_stderr();
        EXPECT_EQ(err.substr(err.find("Error: ")),
                  "Error: " + context + "\n\nCaused by:\n    " + os_texts().broken_pipe + "\n");
        EXPECT_EQ(err.rfind(BANNER, 0), 0u);
        EXPECT_EQ(err.find("stdin closed"), std::string::npos);
    }
}

TEST_F(Bridge, LostStderrStopsTheProcessWithCode101) {
    auto& p = start();
    p.close_stderr();
    p.close_stdin();
    EXPECT_EQ(p.wait(), 101);
}

}  // namespace
