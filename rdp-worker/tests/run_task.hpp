#pragma once
// Runs one of the worker's tasks to its end on a runtime of its own (portable).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace test_support {

// Runs the task that `make` gives (called with the runtime) until it completes.
template <class Make>
auto run(Make make) {
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool(2);
    worker::Runtime rt{ctx, pool};
    auto future = boost::asio::co_spawn(ctx, make(rt), boost::asio::use_future);
    ctx.run();
    return future.get();
}

}  // namespace test_support
