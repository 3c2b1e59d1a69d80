#pragma once
// The steps of the worker's start-up between the command line and the main task.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "runtime/runtime.hpp"

namespace worker {

inline constexpr std::string_view DEFAULT_LOG_FILTER = "torvanel_rdp_worker=info";

// The option's filter when it is given (a parse failure is a start-up failure), else the one
// of the environment variable when it parses, else DEFAULT_LOG_FILTER. The fallback is silent.
errors::Result<logging::Filter> choose_log_filter(const std::optional<std::string>& log_level);

// Installs the TLS library's default software provider as the process-wide provider of every
// TLS configuration built later. Returns false when it had already been installed; fails when
// the provider cannot be loaded.
errors::Result<bool> install_crypto_provider();

// Runs `task` on the runtime's thread until it returns, and returns what it returned. Work
// still in progress on the blocking pool (a read of standard input that nobody waits for any
// more) does not hold it up.
int run_to_completion(Runtime& rt, std::function<boost::asio::awaitable<int>(Runtime&)> task);

// Everything after the command line: returns the process's exit code, worker_main's or 1
// after a start-up failure, having written the "Error: " output for it.
int run_worker(const Args& args);

}  // namespace worker
