#pragma once
// Pointer updates (fast-path and slow-path): the colour, new and large pointer attributes,
// turned into RGBA shapes. The XOR mask gives the colours, the AND mask the transparency.

#include <cstdint>
#include <span>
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
};

enum class PointerForm : std::uint8_t {
    color,  // TS_COLORPOINTERATTRIBUTE: 24 bpp
    fresh,  // TS_POINTERATTRIBUTE: xorBpp, then a colour pointer attribute
    large,  // TS_LARGEPOINTERATTRIBUTE: up to 384 x 384, 32-bit mask lengths
};

// Decodes a pointer attribute. Fails (decode) on a truncated attribute, masks shorter than
// the shape needs, an unsupported xorBpp, or a shape over 384 x 384.
// 8 bpp shapes take their colours from `palette`.
StackResult<PointerAttribute> decode_pointer_attribute(std::span<const std::uint8_t> data,
                                                       PointerForm form,
                                                       const codecs::Palette& palette);

}  // namespace rdp::pdu
