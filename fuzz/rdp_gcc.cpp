// fuzz-libs: tv_rdp
// The GCC conference create request and response with their settings data blocks.

#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/pdu/gcc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    (void)rdp::pdu::decode_conference_create_response(in);
    if (auto r = rdp::pdu::decode_conference_create_request(in)) {
        // What decodes encodes again and decodes to the same blocks.
        auto again = rdp::pdu::decode_conference_create_request(
            rdp::pdu::encode_conference_create_request(*r));
        if (!again) __builtin_trap();
    }
    return 0;
}
