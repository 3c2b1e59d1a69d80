#pragma once
// RemoteFX: the message stream of surface bits commands. Header blocks (sync, codec versions,
// channels, context) set up the decoder once; each frame then carries a region (the rectangles
// to update), and a tile set of 64 x 64 tiles, each coded as three RLGR-compressed, quantized
// wavelet components Y, Cb and Cr.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rdp/codecs/bitmap.hpp"
#include "rdp/desktop_image.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::codecs {

enum class RlgrMode : std::uint8_t { rlgr1, rlgr3 };

// Entropy-decodes one component into `out` (4096 coefficients for a tile). Coefficients the data
// does not reach stay 0 and data beyond the last coefficient is ignored (the encoder pads its
// last byte), so this cannot fail.
void rlgr_decode(RlgrMode mode, std::span<const std::uint8_t> data, std::span<std::int16_t> out);

class RemoteFxDecoder {
public:
    RemoteFxDecoder();

    // Decodes one RemoteFX message whose surface origin is (left, top) in the image, and
    // draws its tiles clipped to the message's region and to the image. Returns the bounding
    // rectangle of what was drawn (empty when nothing was). Fails (decode) on a truncated or
    // malformed block, an unknown entropy coder, a quantization index out of range, or a tile
    // before the context block.
    StackResult<Rect> decode(DesktopImage& image, std::span<const std::uint8_t> data, int left,
                             int top);

private:
    struct Quant {
        std::uint8_t ll3, lh3, hl3, hh3, lh2, hl2, hh2, lh1, hl1, hh1;
    };
    struct RegionRect {
        int x, y, w, h;
    };
    StackResult<void> tileset(DesktopImage& image, std::span<const std::uint8_t> body, int left,
                              int top, Rect& drawn);
    void decode_component(std::span<const std::uint8_t> data, const Quant& q,
                          std::int16_t* out);

    bool have_context_ = false;
    RlgrMode mode_ = RlgrMode::rlgr1;
    std::vector<RegionRect> rects_;
    std::vector<Quant> quants_;
    std::vector<Rect> parts_;
    // Per-tile working memory: three components and the wavelet's scratch.
    std::vector<std::int16_t> work_;
    std::array<std::uint8_t, 64 * 64 * 4> tile_{};
};

}  // namespace rdp::codecs
