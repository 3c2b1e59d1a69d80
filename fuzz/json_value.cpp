// fuzz-libs: tv_json
// The JSON reader on arbitrary text. Whatever reads as a value must write out and read back
// to the same value and the same text; the strict skip must agree with the reader exactly;
// the lenient skip must accept everything the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> copy(data, data + size);
    std::string_view text(copy.data(), copy.size());

    json::Reader r(text);
    auto value = r.read_value();

    json::Reader skip(text);
    auto skipped = skip.skip_value();
    if (value.has_value() != skipped.has_value()) std::abort();
    if (!value) {
        if (value.error() != skipped.error()) std::abort();
        return 0;
    }
    if (r.offset() != skip.offset()) std::abort();

    json::Reader lenient(text);
    if (!lenient.skip_ignored_value() || lenient.offset() != r.offset()) std::abort();

    std::string out = json::to_string(*value);
    auto back = json::parse(out);
    if (!back || !(*back == *value) || json::to_string(*back) != out) std::abort();
    return 0;
}
