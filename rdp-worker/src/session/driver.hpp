#pragma once
// The worker's main task: everything the worker does for its RDP connection happens inside
// it. Start-up runs it to completion on the runtime's thread and ends the process with 0 once
// it returns; every failure of the session ends the process from inside it.

#include <boost/asio/awaitable.hpp>

#include "main/runtime.hpp"

namespace worker {

boost::asio::awaitable<void> worker_main(Runtime& rt);

}  // namespace worker
