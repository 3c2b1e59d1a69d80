#pragma once
// Fast-path output: the PDU header and its updates, each with its code and fragmentation.

#include <cstdint>
#include <span>
#include <vector>

#include "rdp/stack_error.hpp"

namespace rdp::pdu {

namespace fastpath_update {
inline constexpr std::uint8_t ORDERS = 0x0;
inline constexpr std::uint8_t BITMAP = 0x1;
inline constexpr std::uint8_t PALETTE = 0x2;
inline constexpr std::uint8_t SYNCHRONIZE = 0x3;
inline constexpr std::uint8_t SURFCMDS = 0x4;
inline constexpr std::uint8_t PTR_NULL = 0x5;
inline constexpr std::uint8_t PTR_DEFAULT = 0x6;
inline constexpr std::uint8_t PTR_POSITION = 0x8;
inline constexpr std::uint8_t COLOR = 0x9;
inline constexpr std::uint8_t CACHED = 0xA;
inline constexpr std::uint8_t POINTER = 0xB;
inline constexpr std::uint8_t LARGE_POINTER = 0xC;
}  // namespace fastpath_update

enum class Fragmentation : std::uint8_t { single = 0, last = 1, first = 2, next = 3 };

struct FastPathUpdate {
    std::uint8_t code = 0;
    Fragmentation fragmentation = Fragmentation::single;
    std::span<const std::uint8_t> data;  // borrowed from the PDU
};

// Splits one whole fast-path output PDU into its updates. Fails (decode) on a length that does
// not match the PDU, an encrypted PDU (the client uses TLS, never RDP encryption), a
// bulk-compressed update, or an update that overruns the PDU.
StackResult<std::vector<FastPathUpdate>> decode_fastpath_output(std::span<const std::uint8_t> pdu);

}  // namespace rdp::pdu
