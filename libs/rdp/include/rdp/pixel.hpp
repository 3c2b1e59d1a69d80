#pragma once
// The pixel of DesktopImage and of the pointer images, and the wire's colour depths unpacked into
// it: one 32-bit word whose bytes in memory are R, G, B, A. Both the PDU decoders (pointer
// shapes, palettes) and the bitmap codecs write pixels in this form.

#include <bit>
#include <cstdint>
#include <cstring>

namespace rdp::pixel {

static_assert(std::endian::native == std::endian::little, "pixels are packed little-endian");

constexpr std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                             std::uint32_t a = 255) noexcept {
    return r | (g << 8) | (b << 16) | (a << 24);
}
inline void store(std::uint8_t* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// 15 and 16 bits a pixel, widened so that full intensity stays full.
inline std::uint32_t from555(std::uint32_t v) noexcept {
    std::uint32_t r = (v >> 10) & 0x1F, g = (v >> 5) & 0x1F, b = v & 0x1F;
    return pack((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2));
}
inline std::uint32_t from565(std::uint32_t v) noexcept {
    std::uint32_t r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
    return pack((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
}

}  // namespace rdp::pixel
