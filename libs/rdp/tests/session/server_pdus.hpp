#pragma once
// Server PDUs for the session tests, built field by field.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/mcs.hpp"
#include "rdp/pdu/share.hpp"

namespace testpdu {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t IO_CHANNEL = 1003;
inline constexpr std::uint16_t USER_CHANNEL = 1007;
inline constexpr std::uint32_t SHARE_ID = 0x103EA;

struct Update {
    std::uint8_t code;
    Bytes data;
    std::uint8_t fragmentation = 0;
};

// A fast-path output PDU of the given updates (the long length form always).
inline Bytes fastpath(std::initializer_list<Update> updates) {
    Bytes body;
    rdp::pdu::Writer w(body);
    for (const Update& u : updates) {
        w.u8(std::uint8_t(u.code | (u.fragmentation << 4))).u16le(std::uint16_t(u.data.size()));
        w.bytes(u.data);
    }
    const std::size_t total = 3 + body.size();
    Bytes out;
    rdp::pdu::Writer(out)
        .u8(0x00)
        .u8(std::uint8_t(0x80 | (total >> 8)))
        .u8(std::uint8_t(total))
        .bytes(body);
    return out;
}

// A slow-path PDU from the server on the I/O channel.
inline Bytes slow_share_data(std::uint8_t pdu_type2, const Bytes& body) {
    Bytes payload = rdp::pdu::encode_share_data(SHARE_ID, rdp::pdu::SERVER_CHANNEL_ID, pdu_type2,
                                                body);
    return rdp::pdu::encode_domain_pdu(rdp::pdu::SendData{true, USER_CHANNEL, IO_CHANNEL, payload});
}
inline Bytes slow_share_control(rdp::pdu::ShareControlPduType type, const Bytes& body) {
    Bytes payload = rdp::pdu::encode_share_control(type, rdp::pdu::SERVER_CHANNEL_ID, body);
    return rdp::pdu::encode_domain_pdu(rdp::pdu::SendData{true, USER_CHANNEL, IO_CHANNEL, payload});
}
inline Bytes ultimatum(std::uint8_t reason) {
    return rdp::pdu::encode_domain_pdu(rdp::pdu::DisconnectProviderUltimatum{reason});
}

inline Bytes u16s(std::initializer_list<std::uint16_t> v) {
    Bytes out;
    rdp::pdu::Writer w(out);
    for (auto x : v) w.u16le(x);
    return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// TS_UPDATE_BITMAP_DATA with one uncompressed 16 bpp rectangle.
inline Bytes raw_bitmap_update(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                               std::uint16_t rgb565) {
    Bytes pixels;
    rdp::pdu::Writer pw(pixels);
    for (int i = 0; i < w * h; ++i) pw.u16le(rgb565);
    return cat({u16s({1, 1, x, y, std::uint16_t(x + w - 1), std::uint16_t(y + h - 1), w, h, 16, 0,
                      std::uint16_t(pixels.size())}),
                pixels});
}

}  // namespace testpdu
