// fuzz-libs: tv_rdp
// The client info decoder and the security header.

#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/pdu/client_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (auto body = rdp::pdu::strip_security_header(in, rdp::pdu::SEC_INFO_PKT, "fuzz"))
        (void)rdp::pdu::decode_client_info(*body);
    (void)rdp::pdu::decode_client_info(in);
    return 0;
}
