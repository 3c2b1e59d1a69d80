#pragma once
// The worker's main task: the one session of the process, and the exit code it ends with.

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace worker {

inline constexpr int EXIT_CONNECT_FAILED = 1;
inline constexpr int EXIT_BAD_HANDSHAKE = 2;
inline constexpr int EXIT_SESSION_FAILED = 3;

// Runs the session over standard input and output and returns the exit code the process ends
// with: 0 after a normal end, EXIT_CONNECT_FAILED or EXIT_BAD_HANDSHAKE as the session ended,
// EXIT_SESSION_FAILED when it failed (`session_failed` logged, whether the filter lets it
// through or not). Whatever the host was to see is out when it returns; start-up ends the
// process at once, without waiting for a read of standard input that is still in progress.
boost::asio::awaitable<int> worker_main(Runtime& rt);

}  // namespace worker
