// fuzz-libs: tv_bridge
// The bridge's request reader on arbitrary trimmed lines. It must never crash or read past the
// line; every failure has a text, and an answer built from what it read writes out as one JSON
// line that reads back. (An accepted line need not pass the strict JSON reader: the values of
// ignored members are only skipped, without range or depth checks.)
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/text.hpp"
#include "wire/utf8.hpp"
#include "rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that AddressSanitizer sees any read past the end.
    std::vector<char> copy(data, data + size);
    const std::string_view raw(copy.data(), copy.size());
    // The main loop hands over only valid UTF-8, trimmed and not empty.
    if (!wire::is_utf8(raw)) return 0;
    const std::string_view line = json::trim_white_space(raw);
    if (line.empty()) return 0;
    auto req = bridge::parse_request(line);
    if (!req) {
        if (req.error().one_line().empty()) std::abort();
        return 0;
    }
    json::Value id = req->id ? *req->id : json::Value();
    const std::string answer = bridge::serialize_response(
        bridge::success_response(std::move(id), req->params));
    if (answer.find('\n') != std::string::npos || !json::parse(answer)) std::abort();
    return 0;
}
