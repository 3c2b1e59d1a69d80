#pragma once
// The frames of standard output: a 32-bit big-endian length (the kind byte plus the payload),
// the kind byte, the payload. Encoding only: the writes go to a sink the caller gives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include "errors/expected.hpp"

namespace worker {

enum class FrameKind : std::uint8_t {
    Connected = 1,
    FrameUpdate = 2,
    CursorPosition = 3,
    CursorHidden = 4,
    CursorDefault = 5,
    SessionEnded = 8,
    ErrorText = 9,
};

// The longest payload: its length plus the kind byte still fits the 32-bit length field.
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 4'294'967'294;

// The length field for a payload of `payload_size` bytes; "frame too large" past the limit.
tv::expected<std::uint32_t, std::error_code> frame_length(std::size_t payload_size);

using FramePiece = std::span<const std::uint8_t>;

// The length field for a payload made of `pieces`; "frame too large" past the limit, a sum
// too large for a size_t included.
tv::expected<std::uint32_t, std::error_code> frame_length(std::span<const FramePiece> pieces);

// A text payload (ErrorText, SessionEnded): the UTF-8 bytes, with no length or terminator.
inline FramePiece text_payload(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The payload of a CursorPosition frame: x, then y, each 16-bit big-endian.
std::array<std::uint8_t, 4> cursor_position_payload(std::uint16_t x, std::uint16_t y);

// What a FrameUpdate payload holds before the pixels: width, then height, each 16-bit
// big-endian.
std::array<std::uint8_t, 4> frame_update_size(std::uint16_t width, std::uint16_t height);

// What write_frame_to drives: standard output in the worker, sinks of their own in tests.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Offers `bytes` (never empty); returns how many were taken, 0 when nothing could be
    // written, or the system's error.
    virtual tv::expected<std::size_t, std::error_code> write(
        std::span<const std::uint8_t> bytes) = 0;
    // Returns once everything taken so far has reached the operating system.
    virtual tv::expected<void, std::error_code> flush() = 0;
};

// Writes one frame to `sink` and flushes it: the length field, the kind byte, then each piece
// of the payload in turn, each written from where it lies. Fails with "frame too large"
// before anything is written, with "write zero" when a write takes nothing, or with the
// sink's error; bytes already taken when a write fails stay written.
tv::expected<void, std::error_code> write_gathered_frame_to(ByteSink& sink, FrameKind kind,
                                                            std::span<const FramePiece> payload);
tv::expected<void, std::error_code> write_frame_to(ByteSink& sink, FrameKind kind,
                                                   FramePiece payload);

}  // namespace worker
