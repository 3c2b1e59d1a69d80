#pragma once
// Standard output as the frame writer sees it: a write that may take fewer bytes than offered
// and a flush. Only the platform calls live here (write(2) on descriptor 1, WriteFile on the
// console's standard output handle).

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "errors/expected.hpp"
#include "worker_core/frame.hpp"

namespace worker {

struct Runtime;

class StdoutHandle final : public ByteSink {
public:
#ifdef _WIN32
    using native_handle_type = void*;
#else
    using native_handle_type = int;
#endif
    // The process's standard output; the writes run on `rt`'s blocking pool.
    explicit StdoutHandle(Runtime& rt);
    // Any other handle that is written the same way (a pipe in the tests).
    StdoutHandle(Runtime& rt, native_handle_type handle) : rt_(&rt), handle_(handle) {}

    Runtime& runtime() const noexcept { return *rt_; }

    tv::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> bytes) override;
    tv::expected<void, std::error_code> flush() override;

private:
    Runtime* rt_;
    native_handle_type handle_;
};

}  // namespace worker
