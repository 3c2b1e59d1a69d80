#pragma once
// The bridge's entry and its one main flow: read a request line, answer it, flush the answer,
// then read the next, until standard input ends.

#include <cstddef>

#include "errors/error.hpp"
#include "http_client.hpp"

namespace bridge {

inline constexpr std::size_t STDOUT_BUFFER_SIZE = 8192;

// Runs the loop on the calling thread over `in_fd` and `out_fd`. Completes with success at the
// end of input or after a read error on it, and with the error of the answer that could not
// be written otherwise.
errors::Result<void> run_bridge(Runtime& runtime, int in_fd = 0, int out_fd = 1);

// The program: builds the runtime, runs the loop and returns the process exit code (0, 1, or
// 101 when the runtime cannot be built).
int bridge_main();

}  // namespace bridge
