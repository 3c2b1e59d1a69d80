#include "main/startup.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "main/worker_main.hpp"
#include "platform/env.hpp"
#include "session/log_targets.hpp"

namespace worker {

errors::Result<logging::Filter> choose_log_filter(const std::optional<std::string>& log_level) {
    if (log_level) return logging::Filter::parse(*log_level);
    // TORVANEL_LOG only when it is set, valid Unicode (on Windows, read in UTF-16) and parses.
    if (auto value = platform::env_text(logging::ENV_VAR)) {
        if (auto from_env = logging::Filter::parse(*value)) return std::move(*from_env);
    }
    return logging::Filter::lenient(DEFAULT_LOG_FILTER);
}

errors::Result<bool> install_crypto_provider() {
    // The provider stays loaded for the life of the process; loading it explicitly also stops
    // OpenSSL from picking providers on its own later.
    static OSSL_PROVIDER* installed = nullptr;
    if (installed) return false;
    installed = OSSL_PROVIDER_load(nullptr, "default");
    if (!installed) {
        char buf[256] = "no reason given";
        if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
        ERR_clear_error();
        return tv::unexpected(
            errors::Error(buf).context("failed to install the default cryptography provider"));
    }
    return true;
}

int run_to_completion(Runtime& rt, std::function<boost::asio::awaitable<int>(Runtime&)> task) {
    int code = 0;
    boost::asio::co_spawn(rt.io, task(rt), [&rt, &code](std::exception_ptr e, int returned) {
        // Stopping, rather than letting run() drain, is what keeps a pending blocking job
        // from holding the process.
        rt.io.stop();
        if (e) std::rethrow_exception(e);
        code = returned;
    });
    rt.io.run();
    return code;
}

namespace {
void print_exit_form(const errors::Error& e) {
    auto text = e.exit_form();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
}  // namespace

int run_worker(const Args& args) {
    auto filter = choose_log_filter(args.log_level);
    if (!filter) {
        print_exit_form(filter.error());
        return 1;
    }
    logging::install(std::move(*filter));
    logging::event(logging::Level::info, WORKER_TARGET, "torvanel-rdp-worker started",
                   {{"version", VERSION}});

    auto provider = install_crypto_provider();
    if (!provider) {
        print_exit_form(provider.error());
        return 1;
    }
    if (!*provider)
        logging::event(logging::Level::warn, WORKER_TARGET,
                       "cryptography provider was already installed");

    // Neither is ever destroyed: the process ends while a blocking job may still be running,
    // and joining the pool would wait for it.
    boost::asio::io_context* io = nullptr;
    boost::asio::thread_pool* pool = nullptr;
    try {
        io = new boost::asio::io_context(1);
        pool = new boost::asio::thread_pool(BLOCKING_POOL_THREADS);
    } catch (const boost::system::system_error& e) {
        print_exit_form(errors::io_error(e.code()));
        return 1;
    } catch (const std::system_error& e) {
        print_exit_form(errors::io_error(e.code()));
        return 1;
    }
    Runtime rt{*io, *pool};
    return run_to_completion(rt, worker_main);
}

}  // namespace worker
