// fuzz-libs: tv_rdp
// The demand active and confirm active decoders and the reading of the server's sets.

#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/pdu/capabilities.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (auto d = rdp::pdu::decode_demand_active(in))
        (void)rdp::pdu::read_server_capabilities(d->capabilities);
    if (auto c = rdp::pdu::decode_confirm_active(in))
        (void)rdp::pdu::read_server_capabilities(c->capabilities);
    return 0;
}
