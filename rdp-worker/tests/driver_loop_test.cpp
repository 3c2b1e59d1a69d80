// The active loop over a stage and a server of the test's own: every SessionOutput handled in
// order, the frames it gives, the end after Terminated while a read of standard input is
// still pending, and the ends the host's lines ask for while a read of the server is.

#include <unistd.h>

#include <deque>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "codec/stdout_handle.hpp"
#include "session/active_loop.hpp"

namespace asio = boost::asio;
using namespace worker;

namespace {

// Hands out the PDUs it was given, then nothing for longer than any test takes: a loop that
// goes on when it should have ended fails with this reader's text rather than hanging.
class QueueReader final : public ServerReader {
public:
    explicit QueueReader(int n) : left_(n) {}
    asio::awaitable<errors::Result<ServerPdu>> next_pdu() override {
        if (left_-- > 0) co_return ServerPdu{rdp::pdu::Action::fastpath, {0x00}};
        asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::seconds(5));
        co_await later.async_wait(asio::use_awaitable);
        co_return errors::fail("the loop did not end");
    }

private:
    int left_;
};

class RecordingWriter final : public ServerWriter {
public:
    asio::awaitable<errors::Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
        written.emplace_back(bytes.begin(), bytes.end());
        co_return errors::Result<void>{};
    }
    std::vector<std::vector<std::uint8_t>> written;
};

// What the stage gives the server for an input event and for the shutdown request.
const std::vector<std::uint8_t> INPUT_PDU = {0x11};
const std::vector<std::uint8_t> SHUTDOWN_PDU = {0x51};

// Gives `outputs` for the first PDU; draws a pixel before saying so.
class ScriptedStage final : public Stage {
public:
    explicit ScriptedStage(Outputs outputs) : outputs_(std::move(outputs)) {}
    errors::Result<Outputs> process_pdu(rdp::DesktopImage& image, rdp::pdu::Action,
                                        std::span<const std::uint8_t>) override {
        image.pixels()[0] = 0xAB;
        return std::move(outputs_);
    }
    errors::Result<Outputs> process_input(rdp::DesktopImage&,
                                          std::span<const rdp::InputEvent>) override {
        return Outputs{rdp::ServerBytes{INPUT_PDU}};
    }
    errors::Result<Outputs> request_shutdown() override {
        return Outputs{rdp::ServerBytes{SHUTDOWN_PDU}};
    }
    void record_pointer_position(std::uint16_t, std::uint16_t) override {}

private:
    Outputs outputs_;
};

struct LoopRun {
    std::optional<SessionEnd> end;
    std::string error;
    std::string stdout_bytes;
    std::vector<std::vector<std::uint8_t>> to_server;
};

// Runs the loop over a server that gives `pdus` PDUs and then nothing, and a host that has
// written `host_lines` (and closed its end when `host_closes`).
LoopRun run_loop(Outputs outputs, int pdus = 1, std::string_view host_lines = "",
                 bool host_closes = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::write(in[1], host_lines.data(), host_lines.size()), ssize_t(host_lines.size()));
    if (host_closes) ::close(in[1]);
    LoopRun r;
    {
        asio::io_context io;
        asio::thread_pool pool(2);
        Runtime rt{io, pool};
        auto writer = std::make_shared<RecordingWriter>();
        StdoutHandle handle(rt, out[1]);
        rdp::DesktopImage image(2, 1);
        ActiveSession session{std::make_shared<QueueReader>(pdus), writer,
                              std::make_unique<ScriptedStage>(std::move(outputs))};
        auto in_reader = std::make_shared<StdinLineReader>(rt, in[0]);
        asio::co_spawn(io, run_active_loop(std::move(session), image, in_reader, handle),
                       [&](std::exception_ptr, errors::Result<SessionEnd> result) {
                           if (result) r.end = *result;
                           else r.error = result.error().one_line();
                           // As start-up does: the pending read must not hold the end.
                           io.stop();
                       });
        io.run();
        r.to_server = writer->written;
        // Lets a stdin read that is still pending end, so that the pool can be joined.
        if (!host_closes) ::close(in[1]);
    }
    ::close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        r.stdout_bytes.append(buf, std::size_t(n));
    ::close(out[0]);
    ::close(in[0]);
    return r;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
}

std::string frame(int kind, std::string_view payload) {
    return bytes({0, 0, 0, int(payload.size() + 1), kind}) + std::string(payload);
}

}  // namespace

TEST(ActiveLoop, OutputsInOrderAndNothingAfterTerminated) {
    Outputs outputs;
    outputs.push_back(rdp::ServerBytes{{1, 2, 3}});
    outputs.push_back(rdp::CursorMoved{1, 256});
    outputs.push_back(rdp::CursorShape{});
    outputs.push_back(rdp::DeactivateAll{});
    outputs.push_back(rdp::CursorToHidden{});
    outputs.push_back(rdp::CursorToDefault{});
    outputs.push_back(rdp::ImageChanged{});
    outputs.push_back(rdp::Terminated{"user initiated disconnect"});
    outputs.push_back(rdp::ImageChanged{});
    outputs.push_back(rdp::ServerBytes{{9}});
    auto r = run_loop(std::move(outputs));
    ASSERT_EQ(r.end, SessionEnd::normal) << r.error;
    const std::string reason = "server terminated: user initiated disconnect";
    const std::string expected =
        bytes({0, 0, 0, 5, 3, 0, 1, 1, 0}) +                                // CursorPosition 1, 256
        bytes({0, 0, 0, 1, 4}) + bytes({0, 0, 0, 1, 5}) +                   // hidden, default
        bytes({0, 0, 0, 0x0d, 2, 0, 2, 0, 1, 0xAB, 0, 0, 0, 0, 0, 0, 0}) +  // the whole image
        bytes({0, 0, 0, int(reason.size() + 1), 8}) + reason;
    EXPECT_EQ(r.stdout_bytes, expected);
    ASSERT_EQ(r.to_server.size(), 1u);
    EXPECT_EQ(r.to_server[0], (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ActiveLoop, TwoRedrawsGiveTwoFullFrames) {
    Outputs outputs;
    outputs.push_back(rdp::ImageChanged{});
    outputs.push_back(rdp::ImageChanged{});
    outputs.push_back(rdp::Terminated{"x"});
    auto r = run_loop(std::move(outputs));
    ASSERT_EQ(r.end, SessionEnd::normal) << r.error;
    const std::string frame = bytes({0, 0, 0, 0x0d, 2, 0, 2, 0, 1, 0xAB, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.stdout_bytes.substr(0, 2 * frame.size()), frame + frame);
}

// Each way the host ends the session: what it wrote, how the loop ends, the frames and what
// the server receives. Lines after the end are never handled.
TEST(ActiveLoop, EndsTheHostAsksFor) {
    const std::string connect =
        R"({"type":"Connect","protocol_version":1,"host":"127.0.0.1","port":1,)"
        R"("username":"u","password":"p","width":2,"height":1,"enable_credssp":false})"
        "\n";
    const std::string move = "[\"MouseMove\",1,2]\n";
    struct Case {
        const char* name;
        std::string host_lines;
        bool host_closes;
        SessionEnd end;
        std::string stdout_bytes;
        std::vector<std::vector<std::uint8_t>> to_server;
    };
    const Case cases[] = {
        {"second Connect",
         move + connect + move,
         false,
         SessionEnd::bad_handshake,
         frame(9, "duplicate Connect after session active"),
         {INPUT_PDU}},
        {"Shutdown",
         "{\"type\":\"Shutdown\"}\n" + move,
         false,
         SessionEnd::normal,
         frame(8, "client shutdown"),
         {SHUTDOWN_PDU}},
        {"end of input",
         move,
         true,
         SessionEnd::normal,
         frame(8, "stdin EOF"),
         {INPUT_PDU, SHUTDOWN_PDU}},
        {"bad line, then end of input",
         "{\"type\":\"Jump\"}\n",
         true,
         SessionEnd::normal,
         frame(9,
               "bad JSON on stdin: unknown variant `Jump`, expected one of `Connect`, "
               "`MouseMove`, `MouseButton`, `MouseWheel`, `KeyScancode`, `Shutdown` at line 1 "
               "column 14") +
             frame(8, "stdin EOF"),
         {SHUTDOWN_PDU}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_loop({}, 0, c.host_lines, c.host_closes);
        ASSERT_EQ(r.end, c.end) << r.error;
        EXPECT_EQ(r.stdout_bytes, c.stdout_bytes);
        EXPECT_EQ(r.to_server, c.to_server);
    }
}

TEST(ActiveLoop, LineThatIsNotUtf8FailsTheSession) {
    auto r = run_loop({}, 0, "\xff\n", false);
    EXPECT_FALSE(r.end);
    EXPECT_EQ(r.error, "stdin read_line: stream did not contain valid UTF-8");
    EXPECT_EQ(r.stdout_bytes, "");
}
