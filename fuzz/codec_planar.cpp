// fuzz-libs: tv_rdp
// Planar bitmaps: two bytes of width and height, then the bitmap stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp/codecs/bitmap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint16_t w = std::uint16_t(data[0] % 96 + 1), h = std::uint16_t(data[1] % 96 + 1);
    rdp::DesktopImage image(64, 64);
    rdp::codecs::PlanarDecoder dec;
    (void)dec.decode(image, std::span<const std::uint8_t>(data + 2, size - 2), w, h,
                     rdp::codecs::Placement{-3, 5, w, h}, (data[0] & 0x80) != 0);
    return 0;
}
