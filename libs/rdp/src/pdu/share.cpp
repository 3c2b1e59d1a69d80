/*
 * Reads and builds the share control header and, for data PDUs, the share data header that follows
 * it. On the way out, encode_share_data writes the data header and body, encode_share_control puts
 * totalLength, type with version and source in front, and the client variants wrap the result in
 * an MCS send data request from the user channel to the IO channel. On the way in,
 * decode_server_send_data unwraps the MCS domain PDU into a channel id and payload.
 * decode_share_pdu then splits that payload into headers and body.
 */
#include "rdp/pdu/share.hpp"

#include <string>

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "rdp/pdu/mcs.hpp"

namespace rdp::pdu {

namespace {
// Version bits that are ORed into the high part of the pduType field on encode.
constexpr std::uint16_t SHARE_VERSION = 0x10;
// A totalLength with this value marks a flow PDU, which is returned without reading a type or a
// source.
constexpr std::uint16_t FLOW_MARKER = 0x8000;

// Called with the low four bits of pduType, so the version bits never affect the check.
bool known_type(std::uint16_t t) {
    switch (static_cast<ShareControlPduType>(t)) {
        case ShareControlPduType::demand_active:
        case ShareControlPduType::confirm_active:
        case ShareControlPduType::deactivate_all:
        case ShareControlPduType::data:
        case ShareControlPduType::server_redirect: return true;
    }
    return false;
}
}  // namespace

StackResult<SharePdu> decode_share_pdu(std::span<const std::uint8_t> payload) {
    constexpr std::string_view name = "share control header";
    Reader r(payload);
    SharePdu out;
    std::uint16_t total = 0, type = 0;
    if (!r.u16le(total)) return truncated(name);
    if (total == FLOW_MARKER) {
        out.flow = true;
        out.control.total_length = total;
        return out;
    }
    if (!r.u16le(type) || !r.u16le(out.control.pdu_source)) return truncated(name);
    // The checks come after type and source are read, so a payload shorter than six bytes is
    // reported as truncated, not as invalid.
    if (total < SHARE_CONTROL_HEADER_SIZE) return decode_error(name, "invalid total length");
    if (total > payload.size()) return truncated(name);
    // Only the low four bits name the type; the version bits above them are dropped.
    if (!known_type(type & 0x0F)) return decode_error(name, "unknown share PDU type");
    out.control.total_length = total;
    out.control.pdu_type = static_cast<ShareControlPduType>(type & 0x0F);
    // Some servers pad the send data payload past the share PDU; what counts is totalLength.
    Reader body(payload.subspan(SHARE_CONTROL_HEADER_SIZE, total - SHARE_CONTROL_HEADER_SIZE));
    if (out.control.pdu_type == ShareControlPduType::data) {
        constexpr std::string_view dname = "share data header";
        ShareDataHeader d;
        std::uint8_t pad = 0;
        // The share data header is 12 bytes: shareId, pad, streamId, uncompressedLength, pduType2,
        // compressedType and compressedLength.
        if (!body.u32le(d.share_id) || !body.u8(pad) || !body.u8(d.stream_id) ||
            !body.u16le(d.uncompressed_length) || !body.u8(d.pdu_type2) ||
            !body.u8(d.compressed_type) || !body.u16le(d.compressed_length))
            return truncated(dname);
        // Compressed PDUs are rejected rather than passed on with a body that cannot be read.
        if (d.compressed_type & PACKET_COMPRESSED)
            return decode_error(dname, "compressed PDUs are not supported");
        out.data = d;
    }
    // For data PDUs the body starts after the data header; for other types it is everything after
    // the control header.
    out.body = body.rest();
    return out;
}

std::vector<std::uint8_t> encode_share_control(ShareControlPduType type, std::uint16_t source,
                                               std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u16le(static_cast<std::uint16_t>(SHARE_CONTROL_HEADER_SIZE + body.size()));
    // The type goes in the low bits with SHARE_VERSION ORed over it, which is what
    // decode_share_pdu masks off again.
    w.u16le(static_cast<std::uint16_t>(static_cast<std::uint16_t>(type) | SHARE_VERSION));
    w.u16le(source).bytes(body);
    return out;
}

std::vector<std::uint8_t> encode_share_data(std::uint32_t share_id, std::uint16_t source,
                                            std::uint8_t pdu_type2,
                                            std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> data;
    Writer w(data);
    // The pad byte is 0 and streamId is STREAM_LOW.
    w.u32le(share_id).u8(0).u8(STREAM_LOW);
    // uncompressedLength counts the body and the four bytes of the data header behind it.
    w.u16le(static_cast<std::uint16_t>(body.size() + 4));
    // compressedType and compressedLength are both zero, which marks the PDU as uncompressed.
    w.u8(pdu_type2).u8(0).u16le(0).bytes(body);
    return encode_share_control(ShareControlPduType::data, source, data);
}

std::vector<std::uint8_t> encode_client_share_control(const ShareContext& ctx,
                                                      ShareControlPduType type,
                                                      std::span<const std::uint8_t> body) {
    // The user channel id is both the MCS initiator and the share PDU source.
    return encode_send_data_request(ctx.user_channel_id, ctx.io_channel_id,
                                    encode_share_control(type, ctx.user_channel_id, body));
}

std::vector<std::uint8_t> encode_client_share_data(const ShareContext& ctx, std::uint8_t pdu_type2,
                                                   std::span<const std::uint8_t> body) {
    return encode_send_data_request(
        ctx.user_channel_id, ctx.io_channel_id,
        encode_share_data(ctx.share_id, ctx.user_channel_id, pdu_type2, body));
}

StackResult<ServerSlowPath> decode_server_send_data(std::span<const std::uint8_t> pdu) {
    auto decoded = TRY(decode_domain_pdu(pdu));
    // A disconnect ultimatum becomes a reason failure carrying the server's stated reason as text.
    if (auto* d = std::get_if<DisconnectProviderUltimatum>(&decoded)) {
        return stack_fail("MCS", StackErrorKind::reason,
                          std::string("server disconnected: ") + disconnect_reason_text(d->reason));
    }
    auto* s = std::get_if<SendData>(&decoded);
    // Only a send data indication is accepted here; a request or any other domain PDU is an error.
    if (!s || !s->indication) return decode_error("MCS", "expected a send data indication");
    return ServerSlowPath{s->channel_id, s->data};
}

}  // namespace rdp::pdu
