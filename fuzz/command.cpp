// fuzz-libs: tv_worker_core
// The worker's command parser on arbitrary lines: it must never crash, read past the line or
// recurse past its limit, and a line it accepts must be well-formed JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "worker_core/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that AddressSanitizer sees any read past the end.
    std::vector<char> copy(data, data + size);
    std::string_view line(copy.data(), copy.size());
    auto command = worker::parse_command(line);
    if (command && !json::parse(line)) std::abort();
    if (!command && command.error().one_line().empty()) std::abort();
    return 0;
}
