// The stdin line reader over a pipe, a file and the blocking pool: whole lines whatever their
// length, the end of input, the UTF-8 check on whole lines, and read errors.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "errors/error.hpp"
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

// A file of the given bytes, open for reading and already unlinked.
struct File {
    int fd = -1;
    explicit File(const std::string& s) {
        char path[] = "/tmp/stdin-reader-XXXXXX";
        fd = ::mkstemp(path);
        EXPECT_GE(fd, 0);
        ::unlink(path);
        EXPECT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size()));
        ::lseek(fd, 0, SEEK_SET);
    }
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads lines until the end of input or a read error; each line as read or "<error: text>",
// then "<eof>" at the end. A line that is not UTF-8 is taken whole: reading goes on with the
// line after it.
std::vector<std::string> read_all(int fd,
                                  worker::StdinReads reads = worker::StdinReads::as_suited) {
    asio::io_context ctx;
    asio::thread_pool pool(2);
    worker::Runtime rt{ctx, pool};
    auto f = asio::co_spawn(
        ctx,
        [](worker::Runtime& rt, int fd,
           worker::StdinReads reads) -> asio::awaitable<std::vector<std::string>> {
            worker::StdinLineReader reader(rt, fd, reads);
            std::vector<std::string> out;
            for (;;) {
                worker::LineBuffer line;
                auto n = co_await reader.read_line(line);
                if (!n) {
                    out.push_back("<error: " + n.error().message() + ">");
                    if (n.error() == errors::io_errc::invalid_utf8) continue;
                    co_return out;
                }
                if (*n == 0) {
                    out.push_back("<eof>");
                    co_return out;
                }
                EXPECT_EQ(*n, line.size());
                out.emplace_back(line.view());
            }
        }(rt, fd, reads),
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
    // A three-byte character where a long line's second read into the line ends.
    const std::string long_char = std::string(2 * worker::STDIN_BUFFER_SIZE - 1, 'a') +
                                  "\xe2\x82\xac\n";
    const std::string long_bad = std::string(2 * worker::STDIN_BUFFER_SIZE + 5, 'a') + "\xff" +
                                 "b\n";
    // Found bad in its first read, the line is still taken to its end.
    const std::string early_bad = "\xff" + std::string(3 * worker::STDIN_BUFFER_SIZE, 'a') + "\n";
    const Case cases[] = {
        {"empty input", "", {"<eof>"}},
        {"two lines", "a\nbc\n", {"a\n", "bc\n", "<eof>"}},
        {"last line without LF", "a\nlast", {"a\n", "last", "<eof>"}},
        {"CRLF stays", "a\r\n", {"a\r\n", "<eof>"}},
        {"empty lines", "\n\n", {"\n", "\n", "<eof>"}},
        {"longer than the buffer", long_line + "b\n", {long_line, "b\n", "<eof>"}},
        {"character across buffers", split_char, {split_char, "<eof>"}},
        {"character across reads into the line", long_char, {long_char, "<eof>"}},
        {"characters of every length",
         "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\n",
         {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\n", "<eof>"}},
        {"not UTF-8",
         "ok\n\xff\xfe\n",
         {"ok\n", "<error: stream did not contain valid UTF-8>", "<eof>"}},
        {"surrogate", "\xed\xa0\x80\n", {"<error: stream did not contain valid UTF-8>", "<eof>"}},
        {"overlong", "ab\xc0\xaf\n", {"<error: stream did not contain valid UTF-8>", "<eof>"}},
        {"bad byte deep in a long line",
         long_bad,
         {"<error: stream did not contain valid UTF-8>", "<eof>"}},
        {"bad byte at the start of a long line",
         early_bad + "next\n",
         {"<error: stream did not contain valid UTF-8>", "next\n", "<eof>"}},
        {"truncated character at the end",
         "\xc3",
         {"<error: stream did not contain valid UTF-8>", "<eof>"}},
    };
    // A pipe is read on the runtime thread as it becomes readable, a file on the runtime
    // thread straight away, a pipe on the pool the way a terminal or a Windows handle is.
    for (const auto& c : cases) {
        for (auto reads : {worker::StdinReads::as_suited, worker::StdinReads::blocking_pool}) {
            Pipe p;
            std::thread writer([&] {
                p.write(c.input);
                p.close_write();
            });
            auto got = read_all(p.r, reads);
            writer.join();
            EXPECT_EQ(got, c.lines)
                << c.name << (reads == worker::StdinReads::as_suited ? "" : " (pool)");
        }
        File f(c.input);
        EXPECT_EQ(read_all(f.fd), c.lines) << c.name << " (file)";
    }
}

TEST(StdinLineReader, ReadErrorsCarryTheSystemsError) {
    // The write end of a pipe is a pipe the reactor takes; a directory goes to the pool.
    Pipe p;
    EXPECT_EQ(read_all(p.w), std::vector<std::string>{"<error: Bad file descriptor>"});
    const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(read_all(dir), std::vector<std::string>{"<error: Is a directory>"});
    ::close(dir);
}

TEST(StdinLineReader, DescriptorFlagsComeBackWhenTheReaderGoes) {
    // The host's pipe must not stay non-blocking behind the reader's back.
    Pipe p;
    const int before = ::fcntl(p.r, F_GETFL);
    p.write("a\n");
    p.close_write();
    EXPECT_EQ(read_all(p.r), (std::vector<std::string>{"a\n", "<eof>"}));
    EXPECT_EQ(::fcntl(p.r, F_GETFL), before);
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

TEST(StdinLineReader, BufferedLinesComeWithoutAWaitAndAPartialLineWaitsForARead) {
    Pipe p;
    p.write("a\nb\n\xff\nlast");
    p.close_write();
    asio::io_context ctx;
    asio::thread_pool pool(1);
    worker::Runtime rt{ctx, pool};
    auto f = asio::co_spawn(
        ctx,
        [](worker::Runtime& rt, int fd) -> asio::awaitable<std::vector<std::string>> {
            worker::StdinLineReader reader(rt, fd);
            std::vector<std::string> out;
            worker::LineBuffer line;
            // Nothing is buffered before the first read.
            out.push_back(reader.read_buffered_line(line) ? "<buffered>" : "<none>");
            auto n = co_await reader.read_line(line);
            out.emplace_back(line.view());
            line.clear();
            for (int i = 0; i < 3; ++i) {
                auto r = reader.read_buffered_line(line);
                if (!r) out.push_back("<none>");
                else if (!*r) out.push_back("<error: " + r->error().message() + ">");
                else out.emplace_back(line.view());
                line.clear();
            }
            // The partial line was left where it was: the next read gives it whole.
            n = co_await reader.read_line(line);
            out.emplace_back(line.view());
            EXPECT_EQ(*n, 4u);
            co_return out;
        }(rt, p.r),
        asio::use_future);
    ctx.run();
    EXPECT_EQ(f.get(), (std::vector<std::string>{"<none>", "a\n", "b\n",
                                                 "<error: stream did not contain valid UTF-8>",
                                                 "<none>", "last"}));
}
