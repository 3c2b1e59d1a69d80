#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "rdp/pdu/fastpath.hpp"

namespace rdp::pdu {
namespace {
constexpr std::uint8_t FASTPATH_OUTPUT_ENCRYPTED = 0x2;
constexpr std::uint8_t FASTPATH_OUTPUT_COMPRESSION_USED = 0x2;
constexpr std::uint8_t COMPRESSION_PACKET_COMPRESSED = 0x20;
}  // namespace

StackResult<std::vector<FastPathUpdate>> decode_fastpath_output(std::span<const std::uint8_t> pdu) {
    constexpr std::string_view name = "fast-path output";
    Reader r(pdu);
    std::uint8_t header = 0, l1 = 0;
    if (!r.u8(header) || !r.u8(l1)) return truncated(name);
    std::size_t length = l1;
    if (l1 & 0x80) {
        std::uint8_t l2 = 0;
        if (!r.u8(l2)) return truncated(name);
        length = (std::size_t(l1 & 0x7F) << 8) | l2;
    }
    if ((header & 0x03) != 0) return decode_error(name, "not a fast-path PDU");
    if (length != pdu.size()) return decode_error(name, "length does not match the PDU");
    if ((header >> 6) & FASTPATH_OUTPUT_ENCRYPTED)
        return decode_error(name, "encrypted PDUs are not supported");
    std::vector<FastPathUpdate> out;
    while (!r.empty()) {
        std::uint8_t uh = 0;
        std::uint16_t size = 0;
        if (!r.u8(uh)) return truncated(name);
        if ((uh >> 6) & FASTPATH_OUTPUT_COMPRESSION_USED) {
            std::uint8_t flags = 0;
            if (!r.u8(flags)) return truncated(name);
            if (flags & COMPRESSION_PACKET_COMPRESSED)
                return decode_error(name, "compressed updates are not supported");
        }
        if (!r.u16le(size)) return truncated(name);
        FastPathUpdate u;
        u.code = uh & 0x0F;
        u.fragmentation = static_cast<Fragmentation>((uh >> 4) & 0x03);
        if (!r.bytes(size, u.data)) return decode_error(name, "update overruns the PDU");
        out.push_back(u);
    }
    return out;
}

}  // namespace rdp::pdu
