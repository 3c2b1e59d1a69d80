// fuzz-libs: tv_rdp
// The share control and share data headers, and the finalization PDU bodies.

#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/pdu/finalization.hpp"
#include "rdp/pdu/share.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (auto s = rdp::pdu::decode_share_pdu(in)) {
        if (s->body.size() > size) __builtin_trap();
        (void)rdp::pdu::decode_synchronize(s->body);
        (void)rdp::pdu::decode_control(s->body);
        (void)rdp::pdu::decode_font_map(s->body);
        (void)rdp::pdu::decode_font_list(s->body);
        (void)rdp::pdu::decode_set_error_info(s->body);
    }
    return 0;
}
