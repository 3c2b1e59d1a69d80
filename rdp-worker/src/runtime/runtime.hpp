#pragma once
// The worker's asynchronous runtime: one io_context that the main thread runs (all of the
// worker's own logic lives there) and a small pool of threads for the calls that block: reads
// of standard input, writes to standard output and name lookups. No state of the worker is
// shared between threads; a blocking job gets what it needs and hands back a value.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace worker {

// Threads of the blocking pool. A standard-input read may sit in one of them for the whole
// session, so the pool needs room for a frame write and a lookup beside it.
inline constexpr std::size_t BLOCKING_POOL_THREADS = 4;

struct Runtime {
    boost::asio::io_context& io;
    boost::asio::thread_pool& blocking;
};

// Runs `job` on the blocking pool and resumes the calling coroutine on its own executor with
// the job's result. The job runs to its end even if nobody waits for it any more; it must not
// touch state of the runtime thread.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(Runtime& rt, Job job) {
    using Result = std::invoke_result_t<Job&>;
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
        [&pool = rt.blocking](auto handler, Job job) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(pool, [job = std::move(job), handler = std::move(handler),
                                     work = std::move(work)]() mutable {
                Result result = job();
                auto ex = work.get_executor();
                boost::asio::dispatch(
                    ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                work.reset();
            });
        },
        boost::asio::use_awaitable, std::move(job));
}

}  // namespace worker
