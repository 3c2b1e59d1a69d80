#pragma once
// Runs one blocking call off the runtime thread and resumes the calling task with its result
// on the task's own executor. The runtime keeps running while the call is outstanding.

#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace worker {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F call) {
    using R = std::invoke_result_t<F&>;
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [executor](auto handler, F call) {
            auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            // A detached thread: a call still blocked when the process ends (a read of
            // standard input) must not hold up the exit.
            std::thread([work, handler = std::move(handler), call = std::move(call)]() mutable {
                R result = call();
                asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            }).detach();
        },
        asio::use_awaitable, std::move(call));
}

}  // namespace worker
