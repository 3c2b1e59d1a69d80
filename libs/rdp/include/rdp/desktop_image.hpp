#pragma once
// The RGBA image of the remote desktop: width x height pixels, 4 bytes a pixel in the order
// R, G, B, A, rows top-down, all bytes 0 at creation. Only the session stage draws into it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rdp {

class DesktopImage {
public:
    DesktopImage(std::uint16_t width, std::uint16_t height)
        : width_(width), height_(height), pixels_(std::size_t(width) * height * 4, 0) {}

    std::uint16_t width() const noexcept { return width_; }
    std::uint16_t height() const noexcept { return height_; }
    std::size_t stride() const noexcept { return std::size_t(width_) * 4; }
    std::span<const std::uint8_t> pixels() const noexcept { return pixels_; }
    std::span<std::uint8_t> pixels() noexcept { return pixels_; }
    std::uint8_t* row(std::size_t y) noexcept { return pixels_.data() + y * stride(); }
    const std::uint8_t* row(std::size_t y) const noexcept { return pixels_.data() + y * stride(); }

private:
    std::uint16_t width_;
    std::uint16_t height_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace rdp
