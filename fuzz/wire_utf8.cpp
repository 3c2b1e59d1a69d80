// fuzz-libs: tv_wire
// The lossy UTF-8 decoder (the bridge's, of reply bodies): its output is always valid UTF-8, valid
// input comes back unchanged, and every input byte either survives or is folded into a replacement
// character, so the output never grows past three bytes per input byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> copy(data, data + size);
    const std::string_view in(copy.data(), copy.size());
    const std::string out = wire::utf8_lossy(in);
    if (!wire::is_utf8(out)) std::abort();
    if (wire::is_utf8(in) && out != in) std::abort();
    if (out.size() > 3 * in.size()) std::abort();
    // Decoding is idempotent: the output holds nothing left to replace.
    if (wire::utf8_lossy(out) != out) std::abort();
    return 0;
}
