// Frames written through the runtime on a pipe that stands in for standard output: the bytes
// that arrive, a whole image, the system's error, and the size limit checked before the pool.
#include "codec/frame_writer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "errors/testing/matchers.hpp"
#include "runtime/runtime.hpp"

namespace {

using errors::testing::Succeeded;

using Bytes = std::vector<std::uint8_t>;
using worker::FrameKind;

// A runtime like the worker's, and a pipe that stands in for standard output.
class FrameOnPipe : public ::testing::Test {
protected:
    FrameOnPipe() { std::signal(SIGPIPE, SIG_IGN); }
    ~FrameOnPipe() override {
        for (int fd : pipe_.fds) {
            if (fd >= 0) close(fd);
        }
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto f = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        io_.restart();
        io_.run();
        return f.get();
    }

    // Everything written so far, with the write end closed.
    Bytes written() {
        close_write_end();
        return drain(fds_[0]);
    }
    void close_write_end() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    static Bytes drain(int fd) {
        Bytes out;
        std::uint8_t buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }

    boost::asio::io_context io_{1};
    boost::asio::thread_pool pool_{2};
    worker::Runtime rt_{io_, pool_};
    struct Pipe {
        Pipe() {
            if (pipe(fds) != 0) throw std::runtime_error("pipe");
        }
        int fds[2];
    } pipe_;
    int* fds_ = pipe_.fds;
    worker::StdoutHandle out_{rt_, fds_[1]};
};

TEST_F(FrameOnPipe, FrameUpdateOfAnUndrawnImage) {
    rdp::DesktopImage image(2, 1);
    auto r = run(worker::send_frame_update(out_, image));
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(written(), (Bytes{0, 0, 0, 0x0D, 2, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FrameOnPipe, FrameUpdateOfAFullHdImage) {
    rdp::DesktopImage image(1920, 1080);
    auto px = image.pixels();
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    Bytes got;
    std::thread reader([&] { got = drain(fds_[0]); });
    auto r = run(worker::send_frame_update(out_, image));
    close_write_end();
    reader.join();
    ASSERT_THAT(r, Succeeded());
    ASSERT_EQ(got.size(), 8'294'409u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 9),
              (Bytes{0x00, 0x7E, 0x90, 0x05, 2, 0x07, 0x80, 0x04, 0x38}));
    EXPECT_TRUE(std::equal(px.begin(), px.end(), got.begin() + 9));
}

TEST_F(FrameOnPipe, ClosedPipeGivesTheSystemError) {
    close(fds_[0]);
    fds_[0] = -1;
    auto r = run(worker::write_frame(out_, FrameKind::CursorHidden, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::error_code(EPIPE, std::system_category()));
    EXPECT_EQ(errors::io_error_text(r.error()), "Broken pipe (os error 32)");
    // The session's forms hand on the I/O error alone, without a context of their own.
    auto s = run(worker::send_frame(out_, FrameKind::CursorHidden, {}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain(), std::vector<std::string>{"Broken pipe (os error 32)"});
    rdp::DesktopImage image(4, 4);
    auto u = run(worker::send_frame_update(out_, image));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().chain(), std::vector<std::string>{"Broken pipe (os error 32)"});
}

TEST_F(FrameOnPipe, TooLargeThroughTheRuntimeWritesNothing) {
    // Pieces that all lie in one buffer add up past the limit without the memory for it.
    const Bytes mib(1 << 20);
    const std::vector<worker::FramePiece> pieces(4097, mib);
    auto r = run(worker::write_gathered_frame(out_, FrameKind::FrameUpdate, pieces));
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::io_error_text(r.error()), "frame too large");
    EXPECT_TRUE(written().empty());
}

}  // namespace
