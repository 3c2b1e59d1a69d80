#pragma once
// TPKT (T.123) and X.224 class 0 TPDUs as RDP uses them: the connection request with the RDP
// negotiation request, the connection confirm with the negotiation response or failure, and
// the data TPDU that carries every later slow-path PDU.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rdp/stack_error.hpp"

namespace rdp::pdu {

inline constexpr std::uint32_t PROTOCOL_RDP = 0x0;
inline constexpr std::uint32_t PROTOCOL_SSL = 0x1;
inline constexpr std::uint32_t PROTOCOL_HYBRID = 0x2;
inline constexpr std::uint32_t PROTOCOL_RDSTLS = 0x4;
inline constexpr std::uint32_t PROTOCOL_HYBRID_EX = 0x8;

inline constexpr std::size_t TPKT_HEADER_SIZE = 4;
inline constexpr std::size_t X224_DATA_HEADER_SIZE = 3;

// The optional start of a connection request: a routing token (sent as it is, it ends in
// CR LF) or a cookie (sent as "Cookie: mstshash=<cookie>" CR LF).
struct NegotiationRequestData {
    enum class Kind { routing_token, cookie } kind = Kind::cookie;
    std::string value;
};

struct ConnectionRequest {
    std::optional<NegotiationRequestData> data;
    std::uint32_t requested_protocols = PROTOCOL_SSL;
    std::uint8_t flags = 0;
};

struct NegotiationResponse {
    std::uint8_t flags = 0;
    std::uint32_t selected_protocol = 0;
};
struct NegotiationFailure {
    std::uint32_t code = 0;
};
// A confirm without negotiation data: the server speaks only standard RDP security.
struct NoNegotiationData {};

using ConnectionConfirm = std::variant<NegotiationResponse, NegotiationFailure, NoNegotiationData>;

// The texts of the server's negotiation failure codes.
std::string negotiation_failure_text(std::uint32_t code);

// The whole PDU: TPKT header, X.224 connection request TPDU, negotiation request.
std::vector<std::uint8_t> encode_connection_request(const ConnectionRequest& request);
// Decodes a whole connection request PDU (used by the tests and the fuzzers).
StackResult<ConnectionRequest> decode_connection_request(std::span<const std::uint8_t> pdu);

std::vector<std::uint8_t> encode_connection_confirm(const ConnectionConfirm& confirm);
// Decodes one whole TPKT PDU holding the connection confirm. Fails with a decode error on a
// short or inconsistent PDU, a TPDU other than the confirm, or unknown negotiation data.
StackResult<ConnectionConfirm> decode_connection_confirm(std::span<const std::uint8_t> pdu);

// Appends the TPKT header and the X.224 data TPDU header for a payload of `payload_size`
// bytes that the caller appends next.
void write_x224_data_header(std::vector<std::uint8_t>& out, std::size_t payload_size);
// A whole data PDU around `payload`.
std::vector<std::uint8_t> encode_x224_data(std::span<const std::uint8_t> payload);
// The payload of one whole TPKT PDU holding an X.224 data TPDU. A disconnect request TPDU
// fails with the context "X.224" and the cause "server sent a disconnect request".
StackResult<std::span<const std::uint8_t>> decode_x224_data(std::span<const std::uint8_t> pdu);

}  // namespace rdp::pdu
