#pragma once
// Slow-path share PDUs: the share control header every slow-path PDU on the I/O channel starts
// with, the share data header of data PDUs, and the whole wire PDUs the client sends (TPKT,
// X.224, MCS send data request, share headers, body) and the server sends (the same with a
// send data indication).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rdp/stack_error.hpp"

namespace rdp::pdu {

enum class ShareControlPduType : std::uint16_t {
    demand_active = 0x1,
    confirm_active = 0x3,
    deactivate_all = 0x6,
    data = 0x7,
    server_redirect = 0xA,
};

// pduType2 of a share data header.
namespace pdu_type2 {
inline constexpr std::uint8_t UPDATE = 2;
inline constexpr std::uint8_t CONTROL = 20;
inline constexpr std::uint8_t POINTER = 27;
inline constexpr std::uint8_t INPUT = 28;
inline constexpr std::uint8_t SYNCHRONIZE = 31;
inline constexpr std::uint8_t REFRESH_RECT = 33;
inline constexpr std::uint8_t PLAY_SOUND = 34;
inline constexpr std::uint8_t SUPPRESS_OUTPUT = 35;
inline constexpr std::uint8_t SHUTDOWN_REQUEST = 36;
inline constexpr std::uint8_t SHUTDOWN_DENIED = 37;
inline constexpr std::uint8_t SAVE_SESSION_INFO = 38;
inline constexpr std::uint8_t FONTLIST = 39;
inline constexpr std::uint8_t FONTMAP = 40;
inline constexpr std::uint8_t SET_KEYBOARD_INDICATORS = 41;
inline constexpr std::uint8_t BITMAPCACHE_PERSISTENT_LIST = 43;
inline constexpr std::uint8_t BITMAPCACHE_ERROR = 44;
inline constexpr std::uint8_t SET_KEYBOARD_IME_STATUS = 45;
inline constexpr std::uint8_t OFFSCRCACHE_ERROR = 46;
inline constexpr std::uint8_t SET_ERROR_INFO = 47;
inline constexpr std::uint8_t DRAWNINEGRID_ERROR = 48;
inline constexpr std::uint8_t DRAWGDIPLUS_ERROR = 49;
inline constexpr std::uint8_t ARC_STATUS = 50;
inline constexpr std::uint8_t STATUS_INFO = 54;
inline constexpr std::uint8_t MONITOR_LAYOUT = 55;
}  // namespace pdu_type2

inline constexpr std::uint8_t STREAM_LOW = 0x1;
inline constexpr std::uint8_t PACKET_COMPRESSED = 0x20;
inline constexpr std::size_t SHARE_CONTROL_HEADER_SIZE = 6;
inline constexpr std::size_t SHARE_DATA_HEADER_SIZE = 12;  // after the control header

struct ShareControlHeader {
    std::uint16_t total_length = 0;
    ShareControlPduType pdu_type = ShareControlPduType::data;
    std::uint16_t pdu_source = 0;
};

struct ShareDataHeader {
    std::uint32_t share_id = 0;
    std::uint8_t stream_id = STREAM_LOW;
    std::uint16_t uncompressed_length = 0;
    std::uint8_t pdu_type2 = 0;
    std::uint8_t compressed_type = 0;
    std::uint16_t compressed_length = 0;
};

// One decoded slow-path share PDU. A flow control PDU (total length 0x8000) is marked `flow`
// and has nothing else of meaning.
struct SharePdu {
    bool flow = false;
    ShareControlHeader control;
    std::optional<ShareDataHeader> data;  // for pdu_type data
    std::span<const std::uint8_t> body;   // after the headers, borrowed from the input
};

// Decodes the share PDU that fills `payload` (an MCS send data payload). Fails with a decode
// error on a short PDU, a total length that overruns or undershoots, an unknown pduType, or a
// compressed data PDU (the client offers no bulk compression).
StackResult<SharePdu> decode_share_pdu(std::span<const std::uint8_t> payload);

// The share control PDU (header and body), for the MCS payload.
std::vector<std::uint8_t> encode_share_control(ShareControlPduType type, std::uint16_t source,
                                               std::span<const std::uint8_t> body);
// The share data PDU (control header, data header, body), for the MCS payload.
std::vector<std::uint8_t> encode_share_data(std::uint32_t share_id, std::uint16_t source,
                                            std::uint8_t pdu_type2,
                                            std::span<const std::uint8_t> body);

// What the client needs to address the server once the channels are joined.
struct ShareContext {
    std::uint16_t user_channel_id = 0;
    std::uint16_t io_channel_id = 1003;
    std::uint32_t share_id = 0;
};

// Whole wire PDUs from the client on the I/O channel.
std::vector<std::uint8_t> encode_client_share_control(const ShareContext& ctx,
                                                      ShareControlPduType type,
                                                      std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_client_share_data(const ShareContext& ctx, std::uint8_t pdu_type2,
                                                   std::span<const std::uint8_t> body);

// A server's slow-path PDU as the client sees it: the channel it came on and, for the I/O
// channel, its share PDU.
struct ServerSlowPath {
    std::uint16_t channel_id = 0;
    std::span<const std::uint8_t> payload;  // the send data indication's user data
};
// Decodes one whole TPKT PDU holding an MCS send data indication. A disconnect provider
// ultimatum fails with context "MCS", kind reason ("reason: server disconnected: <text>").
StackResult<ServerSlowPath> decode_server_send_data(std::span<const std::uint8_t> pdu);

}  // namespace rdp::pdu
