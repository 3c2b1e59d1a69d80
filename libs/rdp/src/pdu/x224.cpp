/*
 * Encodes and decodes the TPKT-framed X.224 PDUs of connection setup and of later traffic. The
 * connection request carries an optional cookie or routing token and an RDP negotiation request.
 * The connection confirm carries nothing, a negotiation response, or a negotiation failure. The
 * data TPDU header wraps every later payload. Each decoder first passes its span through
 * open_tpkt, which requires the span to hold exactly one TPKT PDU, and then checks the X.224 type
 * code and length indicator. Encoders append through Writer into a fresh vector.
 */
#include "rdp/pdu/x224.hpp"

#include <cstdio>

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"

namespace rdp::pdu {

namespace {

constexpr std::uint8_t TPDU_CONNECTION_REQUEST = 0xE0;
constexpr std::uint8_t TPDU_CONNECTION_CONFIRM = 0xD0;
constexpr std::uint8_t TPDU_DISCONNECT_REQUEST = 0x80;
constexpr std::uint8_t TPDU_DATA = 0xF0;
constexpr std::uint8_t TPDU_EOT = 0x80;

constexpr std::uint8_t TYPE_RDP_NEG_REQ = 0x01;
constexpr std::uint8_t TYPE_RDP_NEG_RSP = 0x02;
constexpr std::uint8_t TYPE_RDP_NEG_FAILURE = 0x03;

// Writes TPKT version 3, a reserved zero and the big-endian total length, which counts the header
// itself; the cast keeps only the low 16 bits of total.
void write_tpkt(Writer& w, std::size_t total) {
    w.u8(3).u8(0).u16be(static_cast<std::uint16_t>(total));
}

// Checks the TPKT header against the PDU and returns what follows it.
StackResult<Reader> open_tpkt(std::span<const std::uint8_t> pdu, std::string_view name) {
    Reader r(pdu);
    std::uint8_t version = 0, reserved = 0;
    std::uint16_t length = 0;
    if (!r.u8(version) || !r.u8(reserved) || !r.u16be(length)) return truncated(name);
    if (version != 3) return decode_error(name, "invalid TPKT version");
    // A length below the header size cannot describe even the header it sits in.
    if (length < TPKT_HEADER_SIZE) return decode_error(name, "invalid TPKT length");
    // A length past the span means the rest of the PDU has not arrived yet, so this reports
    // truncation. A length short of the span means bytes follow the PDU, which is a format error,
    // so callers must pass exactly one PDU.
    if (length > pdu.size()) return truncated(name);
    if (length < pdu.size()) return decode_error(name, "TPKT length does not match the PDU");
    return r;
}

}  // namespace

// Codes 1 to 6 have fixed texts. Any other code is shown in hex, so 7 becomes "unknown negotiation
// failure (code: 0x00000007)".
std::string negotiation_failure_text(std::uint32_t code) {
    switch (code) {
        case 1: return "server requires Enhanced RDP Security with TLS or CredSSP";
        case 2: return "server only supports Standard RDP Security";
        case 3: return "server lacks valid authentication certificate";
        case 4: return "inconsistent security protocol flags";
        case 5: return "server requires Enhanced RDP Security with CredSSP";
        case 6: return "server requires Enhanced RDP Security with TLS and client certificate";
        default: break;
    }
    // A uint32 never needs more than eight hex digits, so nine bytes hold the digits and the
    // terminator.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", code);
    return std::string("unknown negotiation failure (code: 0x") + hex + ")";
}

// The header lengths depend on the optional text, so they are written as zeros and patched once
// the whole PDU is built.
std::vector<std::uint8_t> encode_connection_request(const ConnectionRequest& request) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.zeros(4);  // TPKT, filled below
    w.u8(0);     // length indicator, filled below
    // After the connection request code come a zero destination reference, a zero source reference
    // (both 16-bit) and a zero class option byte.
    w.u8(TPDU_CONNECTION_REQUEST).u16be(0).u16be(0).u8(0);
    if (request.data) {
        // A cookie gets the "Cookie: mstshash=" prefix and a routing token is sent as it stands.
        // Either one ends with CR LF, which the decoder looks for.
        std::string text = request.data->kind == NegotiationRequestData::Kind::cookie
                               ? "Cookie: mstshash=" + request.data->value
                               : request.data->value;
        w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        w.u8('\r').u8('\n');
    }
    // The negotiation request is always appended: type, flags, a length of 8, and the requested
    // protocols.
    w.u8(TYPE_RDP_NEG_REQ).u8(request.flags).u16le(8).u32le(request.requested_protocols);
    // Example without text: 4 TPKT bytes, the length indicator, 6 header bytes and 8 negotiation
    // bytes give 19, so the TPKT length is 19 and the indicator is 19 - 5 = 14, the count of bytes
    // after itself.
    out[0] = 3;
    w.put_u16be_at(2, static_cast<std::uint16_t>(out.size()));
    out[4] = static_cast<std::uint8_t>(out.size() - 5);
    return out;
}

StackResult<ConnectionRequest> decode_connection_request(std::span<const std::uint8_t> pdu) {
    constexpr std::string_view name = "X.224 connection request";
    auto opened = open_tpkt(pdu, name);
    if (!opened) return tv::unexpected(std::move(opened).error());
    Reader r = *opened;
    std::uint8_t li = 0, code = 0;
    // The five skipped bytes are the two references and the class option.
    if (!r.u8(li) || !r.u8(code) || !r.skip(5)) return truncated(name);
    if (code != TPDU_CONNECTION_REQUEST) return decode_error(name, "unexpected TPDU type");
    // The indicator excludes itself and the TPKT header, so for a 19-byte request it must be 14.
    if (li + 1u + TPKT_HEADER_SIZE != pdu.size())
        return decode_error(name, "length indicator does not match the PDU");
    ConnectionRequest req;
    auto rest = r.rest();
    // A cookie or routing token runs up to CR LF.
    std::size_t i = 0;
    // This looks for the first CR LF. When none is found, i stops short of the test at 93, and
    // every remaining byte is read as a negotiation request.
    for (; i + 1 < rest.size(); ++i)
        if (rest[i] == '\r' && rest[i + 1] == '\n') break;
    if (i + 1 < rest.size()) {
        std::string text(reinterpret_cast<const char*>(rest.data()), i);
        constexpr std::string_view prefix = "Cookie: mstshash=";
        NegotiationRequestData data;
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (text.rfind(prefix, 0) == 0) {
            data.kind = NegotiationRequestData::Kind::cookie;
            data.value = text.substr(prefix.size());
        } else {
            data.kind = NegotiationRequestData::Kind::routing_token;
            data.value = text;
        }
        req.data = std::move(data);
        // Steps past the text and its CR LF.
        r.skip(i + 2);
    }
    // With no negotiation request present, PROTOCOL_RDP is taken as the requested protocol.
    if (r.empty()) {
        req.requested_protocols = PROTOCOL_RDP;
        return req;
    }
    std::uint8_t type = 0;
    std::uint16_t length = 0;
    // The type and length are checked only after all eight bytes are read, so a short tail reports
    // truncation rather than a bad type. Bytes after the eight are not examined here.
    if (!r.u8(type) || !r.u8(req.flags) || !r.u16le(length) || !r.u32le(req.requested_protocols))
        return truncated(name);
    if (type != TYPE_RDP_NEG_REQ || length != 8)
        return decode_error(name, "invalid negotiation request");
    return req;
}

// The PDU is 11 bytes without negotiation data (4 TPKT + 7 X.224) and 19 with it, so the length
// indicator is 6 or 14.
std::vector<std::uint8_t> encode_connection_confirm(const ConnectionConfirm& confirm) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    const bool has_data = !std::holds_alternative<NoNegotiationData>(confirm);
    const std::size_t total = has_data ? 19 : 11;
    write_tpkt(w, total);
    w.u8(static_cast<std::uint8_t>(total - 5));
    w.u8(TPDU_CONNECTION_CONFIRM).u16be(0).u16be(0).u8(0);
    if (auto* rsp = std::get_if<NegotiationResponse>(&confirm)) {
        w.u8(TYPE_RDP_NEG_RSP).u8(rsp->flags).u16le(8).u32le(rsp->selected_protocol);
    } else if (auto* f = std::get_if<NegotiationFailure>(&confirm)) {
        // A failure carries no flags, so zero is written in their place.
        w.u8(TYPE_RDP_NEG_FAILURE).u8(0).u16le(8).u32le(f->code);
    }
    return out;
}

StackResult<ConnectionConfirm> decode_connection_confirm(std::span<const std::uint8_t> pdu) {
    constexpr std::string_view name = "X.224 connection confirm";
    auto opened = open_tpkt(pdu, name);
    if (!opened) return tv::unexpected(std::move(opened).error());
    Reader r = *opened;
    std::uint8_t li = 0, code = 0;
    if (!r.u8(li) || !r.u8(code)) return truncated(name);
    // Only the high nibble names the TPDU type, so the low four bits are ignored. A disconnect
    // request gets its own message.
    if ((code & 0xF0) != TPDU_CONNECTION_CONFIRM) {
        if ((code & 0xF0) == TPDU_DISCONNECT_REQUEST)
            return decode_error(name, "server sent a disconnect request");
        return decode_error(name, "unexpected TPDU type");
    }
    if (li + 1u + TPKT_HEADER_SIZE != pdu.size())
        return decode_error(name, "length indicator does not match the PDU");
    // The length indicator is checked before the header is skipped, so a wrong indicator is
    // reported as such and not as truncation.
    if (!r.skip(5)) return truncated(name);
    // Nothing after the header means the server sent no negotiation data.
    if (r.empty()) return ConnectionConfirm{NoNegotiationData{}};
    std::uint8_t type = 0, flags = 0;
    std::uint16_t length = 0;
    std::uint32_t value = 0;
    if (!r.u8(type) || !r.u8(flags) || !r.u16le(length) || !r.u32le(value)) return truncated(name);
    if (length != 8) return decode_error(name, "invalid negotiation data length");
    // Unlike the request decoder, this one rejects any byte after the eight negotiation bytes.
    if (!r.empty()) return decode_error(name, "unexpected bytes after the negotiation data");
    // The type picks the variant; the flags are kept only for a response.
    switch (type) {
        case TYPE_RDP_NEG_RSP: return ConnectionConfirm{NegotiationResponse{flags, value}};
        case TYPE_RDP_NEG_FAILURE: return ConnectionConfirm{NegotiationFailure{value}};
        default: return decode_error(name, "unknown negotiation data type");
    }
}

// Appends the 7 header bytes in front of a payload the caller adds: TPKT with the full length,
// then length indicator 2, the data code and the EOT flag.
void write_x224_data_header(std::vector<std::uint8_t>& out, std::size_t payload_size) {
    Writer w(out);
    write_tpkt(w, TPKT_HEADER_SIZE + X224_DATA_HEADER_SIZE + payload_size);
    w.u8(2).u8(TPDU_DATA).u8(TPDU_EOT);
}

// 7 is the TPKT header plus the 3-byte data header.
std::vector<std::uint8_t> encode_x224_data(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 7);
    write_x224_data_header(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

StackResult<std::span<const std::uint8_t>> decode_x224_data(std::span<const std::uint8_t> pdu) {
    constexpr std::string_view name = "X.224";
    auto opened = open_tpkt(pdu, name);
    if (!opened) return tv::unexpected(std::move(opened).error());
    Reader r = *opened;
    std::uint8_t li = 0, code = 0;
    if (!r.u8(li) || !r.u8(code)) return truncated(name);
    // A disconnect request is recognised by its high nibble before the exact data code is
    // required.
    if ((code & 0xF0) == TPDU_DISCONNECT_REQUEST)
        return decode_error(name, "server sent a disconnect request");
    if (code != TPDU_DATA) return decode_error(name, "unexpected TPDU type");
    if (li != 2) return decode_error(name, "invalid data TPDU length indicator");
    std::uint8_t eot = 0;
    // The EOT byte must be present, but its value is not checked.
    if (!r.u8(eot)) return truncated(name);
    return r.rest();
}

}  // namespace rdp::pdu
