#include "codec/frame.hpp"

#include <array>

#include "main/runtime.hpp"

namespace worker {

tv::expected<std::uint32_t, std::error_code> frame_length(std::size_t payload_size) {
    if (payload_size > MAX_FRAME_PAYLOAD)
        return tv::unexpected(make_error_code(errors::io_errc::frame_too_large));
    return static_cast<std::uint32_t>(payload_size + 1);
}

namespace {
// Offers the bytes not yet taken until all are.
tv::expected<void, std::error_code> write_all(ByteSink& sink, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto taken = sink.write(bytes);
        if (!taken)
            return tv::unexpected(taken.error());
        if (*taken == 0)
            return tv::unexpected(make_error_code(errors::io_errc::write_zero));
        bytes = bytes.subspan(std::min(*taken, bytes.size()));
    }
    return {};
}
}  // namespace

tv::expected<void, std::error_code> write_frame_to(ByteSink& sink, FrameKind kind,
                                                   std::span<const std::uint8_t> payload) {
    auto length = frame_length(payload.size());
    if (!length)
        return tv::unexpected(length.error());
    const std::array<std::uint8_t, 4> header{
        static_cast<std::uint8_t>(*length >> 24), static_cast<std::uint8_t>(*length >> 16),
        static_cast<std::uint8_t>(*length >> 8), static_cast<std::uint8_t>(*length)};
    const std::array<std::uint8_t, 1> kind_byte{static_cast<std::uint8_t>(kind)};
    // The parts go out one after the other: joining them would copy a whole image again.
    for (auto part : {std::span<const std::uint8_t>(header),
                      std::span<const std::uint8_t>(kind_byte), payload}) {
        if (auto r = write_all(sink, part); !r)
            return r;
    }
    return sink.flush();
}

boost::asio::awaitable<tv::expected<void, std::error_code>> write_frame(
    StdoutHandle& out, FrameKind kind, std::span<const std::uint8_t> payload) {
    // Checked here too so that an oversized frame costs no trip to the pool.
    if (auto length = frame_length(payload.size()); !length)
        co_return tv::unexpected(length.error());
    co_return co_await run_blocking(
        out.runtime(), [&out, kind, payload] { return write_frame_to(out, kind, payload); });
}

tv::expected<std::vector<std::uint8_t>, std::error_code> frame_update_payload(
    const rdp::DesktopImage& image) {
    const auto pixels = image.pixels();
    // Checked before the buffer exists: an image too large for a frame would otherwise cost a
    // copy of several gigabytes first.
    if (auto length = frame_length(pixels.size() + 4); !length)
        return tv::unexpected(length.error());
    std::vector<std::uint8_t> payload;
    payload.reserve(pixels.size() + 4);
    const std::uint16_t w = image.width(), h = image.height();
    payload.push_back(static_cast<std::uint8_t>(w >> 8));
    payload.push_back(static_cast<std::uint8_t>(w));
    payload.push_back(static_cast<std::uint8_t>(h >> 8));
    payload.push_back(static_cast<std::uint8_t>(h));
    payload.insert(payload.end(), pixels.begin(), pixels.end());
    return payload;
}

boost::asio::awaitable<tv::expected<void, errors::Error>> send_frame_update(
    StdoutHandle& out, const rdp::DesktopImage& image) {
    auto payload = frame_update_payload(image);
    if (!payload)
        co_return tv::unexpected(errors::Error(errors::io_error_text(payload.error())));
    auto written = co_await write_frame(out, FrameKind::FrameUpdate, *payload);
    if (!written)
        co_return tv::unexpected(errors::Error(errors::io_error_text(written.error())));
    co_return tv::expected<void, errors::Error>{};
}

}  // namespace worker
