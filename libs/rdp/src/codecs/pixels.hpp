#pragma once
// Row conversion and clipping shared by the decoders; the pixel itself is rdp/pixel.hpp's.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rdp/codecs/bitmap.hpp"
#include "rdp/pixel.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::codecs::detail {

using pixel::from555;
using pixel::from565;
using pixel::pack;
using pixel::store;

// Converts n pixels of a source row in the wire format of `bpp` into image pixels.
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::uint8_t bpp,
                 const Palette& palette) noexcept;

// The row loops of the bitmap decoders, compiled for the x86-64 baseline and for AVX2.
struct RowKernels {
    const char* name;
    // As convert_row.
    void (*convert)(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::uint8_t bpp,
                    const Palette& palette) noexcept;
    // Planar: turns a scan line of coded differences into values, from the line above.
    void (*undelta)(std::uint8_t* line, const std::uint8_t* above, std::size_t n) noexcept;
    // Planar: joins rows of the red, green and blue planes into image pixels (A = 255).
    void (*join)(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                 std::uint8_t* dst, std::size_t n) noexcept;
};
// Every form this processor runs, the portable one first and the fastest last.
std::vector<const RowKernels*> row_kernel_forms();
// The fastest form.
const RowKernels& row_kernels() noexcept;

// A source-to-image copy plan after clipping: source pixel (sx, sy) lands on image (x, y).
struct Blit {
    std::size_t sx = 0, sy = 0;  // first source pixel drawn
    std::size_t x = 0, y = 0;    // its image position
    std::size_t w = 0, h = 0;    // drawn size
    bool empty() const noexcept { return w == 0 || h == 0; }
};
Blit plan_blit(const DesktopImage& image, Placement at) noexcept;

// Compressed bitmaps are decoded whole before they are clipped, and a few bytes of run-length
// data can describe one of 65535 x 65535 pixels, gigabytes of scratch. No server sends a bitmap
// larger than the desktop (widths are padded to a multiple of four), so one beyond that, with
// room for the padding, is refused before any buffer is sized for it.
constexpr std::size_t BITMAP_SLACK = 64;
inline bool larger_than_desktop(const DesktopImage& image, std::size_t width,
                                std::size_t height) noexcept {
    return width > image.width() + BITMAP_SLACK || height > image.height() + BITMAP_SLACK;
}

inline tv::unexpected<StackError> decode_error(const char* context, std::string what) {
    return stack_fail(context, StackErrorKind::decode, {}, errors::Error(std::move(what)));
}

}  // namespace rdp::codecs::detail
