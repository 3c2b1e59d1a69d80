#include "codecs/pixels.hpp"

#include <algorithm>

namespace rdp::codecs {

Rect clip_to_image(const DesktopImage& image, Placement p) noexcept {
    detail::Blit b = detail::plan_blit(image, p);
    if (b.empty()) return {};
    return Rect{std::uint16_t(b.x), std::uint16_t(b.y), std::uint16_t(b.x + b.w),
                std::uint16_t(b.y + b.h)};
}

namespace detail {

Blit plan_blit(const DesktopImage& image, Placement at) noexcept {
    long long x0 = at.x, y0 = at.y;
    long long x1 = x0 + at.width, y1 = y0 + at.height;
    long long cx0 = std::max(x0, 0LL), cy0 = std::max(y0, 0LL);
    long long cx1 = std::min<long long>(x1, image.width());
    long long cy1 = std::min<long long>(y1, image.height());
    if (cx1 <= cx0 || cy1 <= cy0) return {};
    return Blit{std::size_t(cx0 - x0), std::size_t(cy0 - y0), std::size_t(cx0),
                std::size_t(cy0),      std::size_t(cx1 - cx0), std::size_t(cy1 - cy0)};
}

void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, std::uint8_t bpp,
                 const Palette& palette) noexcept {
    switch (bpp) {
        case 8:
            for (std::size_t i = 0; i < n; ++i) store(dst + 4 * i, palette[src[i]]);
            break;
        case 15:
            for (std::size_t i = 0; i < n; ++i)
                store(dst + 4 * i, from555(src[2 * i] | (src[2 * i + 1] << 8)));
            break;
        case 16:
            for (std::size_t i = 0; i < n; ++i)
                store(dst + 4 * i, from565(src[2 * i] | (src[2 * i + 1] << 8)));
            break;
        case 24:
            for (std::size_t i = 0; i < n; ++i)
                store(dst + 4 * i, pack(src[3 * i + 2], src[3 * i + 1], src[3 * i]));
            break;
        case 32:
            for (std::size_t i = 0; i < n; ++i)
                store(dst + 4 * i, pack(src[4 * i + 2], src[4 * i + 1], src[4 * i]));
            break;
        default:
            break;
    }
}

}  // namespace detail
}  // namespace rdp::codecs
