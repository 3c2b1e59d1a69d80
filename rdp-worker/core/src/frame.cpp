/*
 * Writes length-prefixed frames to a ByteSink. Each frame is a 4-byte big-endian length covering
 * the kind byte plus the payload, then the kind byte, then the payload pieces in order, then a
 * flush. frame_length enforces MAX_FRAME_PAYLOAD, and the two fixed payload builders pack a pair
 * of 16-bit values big-endian.
 */
#include "worker_core/frame.hpp"

#include <algorithm>
#include <cstdint>

#include "errors/error.hpp"

namespace worker {

tv::expected<std::uint32_t, std::error_code> frame_length(std::size_t payload_size) {
    if (payload_size > MAX_FRAME_PAYLOAD)
        return tv::unexpected(make_error_code(errors::io_errc::frame_too_large));
    // The added 1 counts the kind byte: a 4-byte cursor payload gives length 5 and nine bytes on
    // the wire.
    return static_cast<std::uint32_t>(payload_size + 1);
}

tv::expected<std::uint32_t, std::error_code> frame_length(std::span<const FramePiece> pieces) {
    std::size_t n = 0;
    for (auto piece : pieces) {
        // A sum past the largest size is past the limit too; it must not wrap below it.
        if (piece.size() > SIZE_MAX - n) return frame_length(SIZE_MAX);
        n += piece.size();
    }
    return frame_length(n);
}

namespace {

// High byte first: 0x0102 and 0x0304 give 01 02 03 04.
std::array<std::uint8_t, 4> two_u16_be(std::uint16_t a, std::uint16_t b) {
    return {static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a),
            static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
}

// Offers the bytes not yet taken until all are.
tv::expected<void, std::error_code> write_all(ByteSink& sink, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto taken = sink.write(bytes);
        if (!taken) return tv::unexpected(taken.error());
        // A sink that takes nothing would keep this loop spinning, so zero taken is a failure.
        if (*taken == 0) return tv::unexpected(make_error_code(errors::io_errc::write_zero));
        // min keeps a count reported above the offered size from running past the span.
        bytes = bytes.subspan(std::min(*taken, bytes.size()));
    }
    return {};
}

}  // namespace

std::array<std::uint8_t, 4> cursor_position_payload(std::uint16_t x, std::uint16_t y) {
    return two_u16_be(x, y);
}

std::array<std::uint8_t, 4> frame_update_size(std::uint16_t width, std::uint16_t height) {
    return two_u16_be(width, height);
}

tv::expected<void, std::error_code> write_gathered_frame_to(ByteSink& sink, FrameKind kind,
                                                            std::span<const FramePiece> payload) {
    // The length is checked before any byte goes out, so an oversized frame writes nothing.
    auto length = frame_length(payload);
    if (!length) return tv::unexpected(length.error());
    const std::array<std::uint8_t, 4> header{
        static_cast<std::uint8_t>(*length >> 24), static_cast<std::uint8_t>(*length >> 16),
        static_cast<std::uint8_t>(*length >> 8), static_cast<std::uint8_t>(*length)};
    const std::array<std::uint8_t, 1> kind_byte{static_cast<std::uint8_t>(kind)};
    // The parts go out one after the other: joining them would copy a whole image again.
    for (auto part : {FramePiece(header), FramePiece(kind_byte)}) {
        // A failed part returns at once, with no flush.
        if (auto r = write_all(sink, part); !r) return r;
    }
    for (auto part : payload) {
        if (auto r = write_all(sink, part); !r) return r;
    }
    return sink.flush();
}

tv::expected<void, std::error_code> write_frame_to(ByteSink& sink, FrameKind kind,
                                                   FramePiece payload) {
    // A one-piece span over the single payload, so both entry points share the same header and
    // write path.
    return write_gathered_frame_to(sink, kind, std::span<const FramePiece>(&payload, 1));
}

}  // namespace worker
