// fuzz-libs: tv_rdp
// The TPKT / X.224 decoders and the PDU framing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/pdu/frame.hpp"
#include "rdp/pdu/x224.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    (void)rdp::pdu::decode_connection_confirm(in);
    (void)rdp::pdu::decode_connection_request(in);
    (void)rdp::pdu::decode_x224_data(in);
    for (auto hint : {rdp::pdu::PduHint::x224(), rdp::pdu::PduHint::x224_or_fastpath(),
                      rdp::pdu::PduHint::der(), rdp::pdu::PduHint::fixed(4)})
        (void)rdp::pdu::find_pdu_size(hint, in);
    return 0;
}
