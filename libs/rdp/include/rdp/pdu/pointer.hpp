#pragma once
// Pointer updates (fast-path and slow-path): hidden, default, position and cached pointers,
// and the colour, new and large pointer attributes turned into RGBA shapes. The XOR mask
// gives the colours, the AND mask the transparency.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "rdp/codecs/bitmap.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::pdu {

// A pointer shape as RGBA pixels (rows top-down) with its hot spot.
struct PointerBitmap {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    std::vector<std::uint8_t> rgba;
    friend bool operator==(const PointerBitmap&, const PointerBitmap&) = default;
};

struct PointerAttribute {
    std::uint16_t cache_index = 0;
    PointerBitmap bitmap;
    friend bool operator==(const PointerAttribute&, const PointerAttribute&) = default;
};

enum class PointerForm : std::uint8_t {
    color,  // TS_COLORPOINTERATTRIBUTE: 24 bpp
    fresh,  // TS_POINTERATTRIBUTE: xorBpp, then a colour pointer attribute
    large,  // TS_LARGEPOINTERATTRIBUTE: up to 384 x 384, 32-bit mask lengths
};

// The messageType of a slow-path pointer update (TS_POINTER_PDU).
namespace pointer_message {
inline constexpr std::uint16_t SYSTEM = 0x0001;
inline constexpr std::uint16_t POSITION = 0x0003;
inline constexpr std::uint16_t COLOR = 0x0006;
inline constexpr std::uint16_t CACHED = 0x0007;
inline constexpr std::uint16_t POINTER = 0x0008;
inline constexpr std::uint16_t LARGE = 0x0009;
}  // namespace pointer_message

// The systemPointerType values of a system pointer update.
inline constexpr std::uint32_t SYSPTR_NULL = 0x00000000;
inline constexpr std::uint32_t SYSPTR_DEFAULT = 0x00007F00;

struct PointerHidden {
    friend bool operator==(const PointerHidden&, const PointerHidden&) = default;
};
struct PointerDefault {
    friend bool operator==(const PointerDefault&, const PointerDefault&) = default;
};
struct PointerPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};
struct PointerCached {
    std::uint16_t cache_index = 0;
    friend bool operator==(const PointerCached&, const PointerCached&) = default;
};

// Decodes a pointer attribute. Fails (decode) on a truncated attribute, masks shorter than
// the shape needs, an unsupported xorBpp, or a shape over 384 x 384.
// 8 bpp shapes take their colours from `palette`.
StackResult<PointerAttribute> decode_pointer_attribute(std::span<const std::uint8_t> data,
                                                       PointerForm form,
                                                       const codecs::Palette& palette);

// One pointer update; monostate for one that changes nothing here (a message type this client
// does not know, a system pointer other than the hidden and the default one).
using PointerUpdate = std::variant<std::monostate, PointerHidden, PointerDefault, PointerPosition,
                                   PointerCached, PointerAttribute>;

// Decodes the body of a slow-path pointer update (after its share data header): messageType,
// two bytes of padding, then the message's attribute. Fails (decode, context
// "pointer update") on a truncated body, and as decode_pointer_attribute does.
StackResult<PointerUpdate> decode_pointer_pdu(std::span<const std::uint8_t> body,
                                              const codecs::Palette& palette);

// Decodes a fast-path pointer update's data for its update code (one of fastpath_update's
// PTR_NULL, PTR_DEFAULT, PTR_POSITION, COLOR, CACHED, POINTER, LARGE_POINTER; any other code
// is monostate). Fails (decode) on truncated data, with the context
// "pointer position update" or "cached pointer update", and as decode_pointer_attribute does.
StackResult<PointerUpdate> decode_fastpath_pointer(std::uint8_t code,
                                                   std::span<const std::uint8_t> data,
                                                   const codecs::Palette& palette);

}  // namespace rdp::pdu
