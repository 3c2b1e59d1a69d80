// bench-libs: tv_worker
// FrameUpdate frames of a 1920x1080 desktop written to a pipe, against the same bytes written
// raw to the same pipe. The frame path writes the header pieces and then the image from where
// it lies, on the blocking pool; the ratio shows what that costs on top of the pipe itself.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "codec/frame_writer.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr std::uint16_t WIDTH = 1920, HEIGHT = 1080;

// A pipe whose read end a thread drains for as long as it exists.
class DrainedPipe {
public:
    DrainedPipe() {
        if (pipe(fds_) != 0) std::abort();
#ifdef F_SETPIPE_SZ
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
#endif
        reader_ = std::thread([this] {
            std::vector<char> buf(1 << 20);
            while (read(fds_[0], buf.data(), buf.size()) > 0) {
            }
        });
    }
    ~DrainedPipe() {
        close(fds_[1]);
        reader_.join();
        close(fds_[0]);
    }
    int write_fd() const { return fds_[1]; }

private:
    int fds_[2];
    std::thread reader_;
};

rdp::DesktopImage make_image() {
    rdp::DesktopImage image(WIDTH, HEIGHT);
    auto px = image.pixels();
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31);
    return image;
}

boost::asio::awaitable<void> send_one(worker::StdoutHandle& out, const rdp::DesktopImage& image,
                                      bool& ok) {
    ok = static_cast<bool>(co_await worker::send_frame_update(out, image));
}

void BM_FrameUpdate(benchmark::State& state) {
    DrainedPipe p;
    boost::asio::io_context io(1);
    boost::asio::thread_pool pool(2);
    worker::Runtime rt{io, pool};
    worker::StdoutHandle out(rt, p.write_fd());
    const auto image = make_image();
    for (auto _ : state) {
        bool ok = false;
        boost::asio::co_spawn(io, send_one(out, image, ok), boost::asio::detached);
        io.restart();
        io.run();
        if (!ok) state.SkipWithError("frame write failed");
    }
    state.SetBytesProcessed(state.iterations() * (9 + std::int64_t(WIDTH) * HEIGHT * 4));
    pool.join();
}

void BM_RawWrite(benchmark::State& state) {
    DrainedPipe p;
    const auto image = make_image();
    // The very bytes of one frame, prepared once.
    std::vector<std::uint8_t> frame = {0x00, 0x7E, 0x90, 0x05, 2, 0x07, 0x80, 0x04, 0x38};
    frame.insert(frame.end(), image.pixels().begin(), image.pixels().end());
    for (auto _ : state) {
        std::size_t off = 0;
        while (off < frame.size()) {
            ssize_t n = write(p.write_fd(), frame.data() + off, frame.size() - off);
            if (n <= 0) {
                state.SkipWithError("raw write failed");
                break;
            }
            off += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(frame.size()));
}

BENCHMARK(BM_FrameUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console output as usual, and each benchmark's real time per iteration for the ratio:
// the median when repetitions were asked for, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") median_[name] = r.GetAdjustedRealTime();
            } else {
                single_[name] = r.GetAdjustedRealTime();
            }
        }
    }
    std::optional<double> time_of(const std::string& name) const {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        if (auto it = single_.find(name); it != single_.end()) return it->second;
        return std::nullopt;
    }

private:
    std::map<std::string, double> median_, single_;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto frame = reporter.time_of("BM_FrameUpdate");
    auto raw = reporter.time_of("BM_RawWrite");
    if (frame && raw && *frame > 0) {
        std::printf("FrameUpdate throughput / raw pipe throughput: %.3f\n", *raw / *frame);
    }
    benchmark::Shutdown();
    return 0;
}
