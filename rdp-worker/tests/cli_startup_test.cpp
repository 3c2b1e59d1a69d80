// Start-up pieces the binary tests cannot reach on their own.
#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "errors/testing/matchers.hpp"

namespace {

using errors::testing::Succeeded;

// Its arguments live in its own frame, so it may outlive the task that started it.
boost::asio::awaitable<void> read_one(worker::Runtime& r, int fd, std::atomic<bool>& done) {
    co_await worker::run_blocking(r, [fd, &done] {
        char c;
        auto n = read(fd, &c, 1);
        done = true;
        return n;
    });
}

TEST(WorkerStartup, MainTaskEndsTheRuntimeWhileABlockingReadIsPending) {
    boost::asio::io_context io(1);
    boost::asio::thread_pool pool(2);
    worker::Runtime rt{io, pool};
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::atomic<bool> read_done = false;
    bool task_done = false;
    // The task starts a read of a pipe nobody writes to, and returns without waiting for it;
    // what it returns is the exit code.
    const int code = worker::run_to_completion(
        rt, [&](worker::Runtime& r) -> boost::asio::awaitable<int> {
            boost::asio::co_spawn(r.io, read_one(r, p[0], read_done), boost::asio::detached);
            // Give the read time to be under way on the pool.
            boost::asio::steady_timer t(r.io, std::chrono::milliseconds(50));
            co_await t.async_wait(boost::asio::use_awaitable);
            task_done = true;
            co_return 2;
        });
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(task_done);
    EXPECT_FALSE(read_done);
    // Release the read so that the pool can be joined.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    pool.join();
    EXPECT_TRUE(read_done);
    close(p[0]);
    close(p[1]);
}

TEST(WorkerStartup, BlockingJobResumesOnTheRuntimeThread) {
    boost::asio::io_context io(1);
    boost::asio::thread_pool pool(1);
    worker::Runtime rt{io, pool};
    std::thread::id job_thread, resumed_thread;
    worker::run_to_completion(rt, [&](worker::Runtime& r) -> boost::asio::awaitable<int> {
        int v = co_await worker::run_blocking(r, [&] {
            job_thread = std::this_thread::get_id();
            return 42;
        });
        EXPECT_EQ(v, 42);
        resumed_thread = std::this_thread::get_id();
        co_return 0;
    });
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(resumed_thread, std::this_thread::get_id());
}

// TORVANEL_LOG counts only when it is set, valid Unicode and parses; otherwise the default.
TEST(WorkerStartup, FilterChoiceFallsBackSilently) {
    const char* saved = std::getenv("TORVANEL_LOG");
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* value;  // nullptr: not set
        bool debug_anywhere;
        bool worker_info;  // the default's mark
        bool worker_error;
    } cases[] = {
        {nullptr, false, true, true},   {"debug", true, true, true}, {"a=\xff", false, true, true},
        {"foo=bar", false, true, true}, {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(not set)");
        if (c.value) setenv("TORVANEL_LOG", c.value, 1);
        else unsetenv("TORVANEL_LOG");
        auto f = worker::choose_log_filter(std::nullopt);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->enabled(logging::Level::debug, "x"), c.debug_anywhere);
        EXPECT_EQ(f->enabled(logging::Level::info, "torvanel_rdp_worker::session"), c.worker_info);
        EXPECT_EQ(f->enabled(logging::Level::error, "torvanel_rdp_worker"), c.worker_error);
        EXPECT_FALSE(f->enabled(logging::Level::error, "rdp") && !c.debug_anywhere);
    }
    auto bad = worker::choose_log_filter(std::string("foo=bar"));
    EXPECT_FALSE(bad);
    if (keep) setenv("TORVANEL_LOG", keep->c_str(), 1);
    else unsetenv("TORVANEL_LOG");
}

TEST(WorkerStartup, CryptoProviderIsInstalledOnce) {
    auto first = worker::install_crypto_provider();
    ASSERT_THAT(first, Succeeded());
    EXPECT_TRUE(*first);
    auto again = worker::install_crypto_provider();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

}  // namespace
