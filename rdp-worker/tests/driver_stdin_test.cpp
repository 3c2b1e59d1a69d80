// The stdin line reader over a pipe: whole lines whatever their length, the end of input, and
// the UTF-8 check on whole lines.

#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "session/session_stdin.hpp"

namespace asio = boost::asio;

namespace {

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        close_write();
    }
    void write(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::write(w, s.data() + off, s.size() - off);
            ASSERT_GT(n, 0);
            off += std::size_t(n);
        }
    }
    void close_write() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

// Reads lines until the end of input or an error; each line as read, then "<eof>" or
// "<error: text>".
std::vector<std::string> read_all(int fd) {
    asio::io_context ctx;
    asio::thread_pool pool(2);
    worker::Runtime rt{ctx, pool};
    auto f = asio::co_spawn(
        ctx,
        [](worker::Runtime& rt, int fd) -> asio::awaitable<std::vector<std::string>> {
            worker::StdinLineReader reader(rt, fd);
            std::vector<std::string> out;
            for (;;) {
                std::string line;
                auto n = co_await reader.read_line(line);
                if (!n) {
                    out.push_back("<error: " + n.error().message() + ">");
                    co_return out;
                }
                if (*n == 0) {
                    out.push_back("<eof>");
                    co_return out;
                }
                EXPECT_EQ(*n, line.size());
                out.push_back(line);
            }
        }(rt, fd),
        asio::use_future);
    ctx.run();
    return f.get();
}

}  // namespace

TEST(StdinLineReader, LinesWholeThenEndOfInput) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const std::string long_line = std::string(3 * worker::STDIN_BUFFER_SIZE + 17, 'x') + "\n";
    // A two-byte character across the first buffer boundary.
    const std::string split_char = std::string(worker::STDIN_BUFFER_SIZE - 1, 'a') + "\xc3\xa9\n";
    const Case cases[] = {
        {"empty input", "", {"<eof>"}},
        {"two lines", "a\nbc\n", {"a\n", "bc\n", "<eof>"}},
        {"last line without LF", "a\nlast", {"a\n", "last", "<eof>"}},
        {"CRLF stays", "a\r\n", {"a\r\n", "<eof>"}},
        {"empty lines", "\n\n", {"\n", "\n", "<eof>"}},
        {"longer than the buffer", long_line + "b\n", {long_line, "b\n", "<eof>"}},
        {"character across buffers", split_char, {split_char, "<eof>"}},
        {"not UTF-8", "ok\n\xff\xfe\n", {"ok\n", "<error: stream did not contain valid UTF-8>"}},
        {"truncated character at the end", "\xc3", {"<error: stream did not contain valid UTF-8>"}},
    };
    for (const auto& c : cases) {
        Pipe p;
        std::thread writer([&] {
            p.write(c.input);
            p.close_write();
        });
        auto got = read_all(p.r);
        writer.join();
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

TEST(StdinLineReader, LineWrittenInPiecesComesOnceWhole) {
    Pipe p;
    std::thread writer([&] {
        for (const char* piece : {"{\"type\":", "\"Shut", "down\"}\n"}) {
            p.write(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        p.close_write();
    });
    auto got = read_all(p.r);
    writer.join();
    EXPECT_EQ(got, (std::vector<std::string>{"{\"type\":\"Shutdown\"}\n", "<eof>"}));
}
