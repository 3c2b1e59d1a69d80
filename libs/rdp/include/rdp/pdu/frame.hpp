#pragma once
// Where one PDU ends in a byte stream. The connection sequence and the active stage read whole
// PDUs: X.224 PDUs behind a TPKT header (length in the header), fast-path PDUs (length in their
// first bytes), CredSSP messages (one DER TLV) and the 4-byte early user authorization result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rdp/stack_error.hpp"

namespace rdp::pdu {

enum class FrameKind : std::uint8_t {
    x224,              // a TPKT header and what it frames
    x224_or_fastpath,  // either a TPKT-framed X.224 PDU or a fast-path PDU
    der,               // one DER/BER TLV (a CredSSP TSRequest)
    fixed,             // exactly `fixed_size` bytes
};

struct PduHint {
    FrameKind kind = FrameKind::x224;
    std::size_t fixed_size = 0;

    static constexpr PduHint x224() { return {FrameKind::x224, 0}; }
    static constexpr PduHint x224_or_fastpath() { return {FrameKind::x224_or_fastpath, 0}; }
    static constexpr PduHint der() { return {FrameKind::der, 0}; }
    static constexpr PduHint fixed(std::size_t n) { return {FrameKind::fixed, n}; }
    friend constexpr bool operator==(const PduHint&, const PduHint&) = default;
};

// The largest PDU accepted: a TPKT length is 16 bits; a DER message is bounded here so that a
// hostile length cannot make the reader buffer without end.
inline constexpr std::size_t MAX_DER_PDU = 1u << 20;

enum class Action : std::uint8_t { x224, fastpath };

// The total size of the PDU at the start of `bytes`, or nullopt when more bytes are needed to
// tell. Fails (decode error, context "frame") on a header that cannot start such a PDU: a TPKT
// version other than 3, a TPKT or fast-path length shorter than its own header, a DER length
// over MAX_DER_PDU or in an unsupported form.
StackResult<std::optional<std::size_t>> find_pdu_size(PduHint hint,
                                                      std::span<const std::uint8_t> bytes);

// Whether a PDU is a TPKT-framed X.224 PDU or a fast-path PDU (by its first byte).
Action pdu_action(std::uint8_t first_byte);

}  // namespace rdp::pdu
