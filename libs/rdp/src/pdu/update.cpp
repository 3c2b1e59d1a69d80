/*
 * Decodes bitmap updates, palette updates and surface commands. The data span in each decoded
 * rectangle or command points into the input buffer, so the input must outlive the results.
 * decode_palette_update writes into the caller's palette in place instead of returning one. Each
 * decoder checks every count and length against the bytes that remain before it reads or sizes
 * anything.
 */
#include "rdp/pdu/update.hpp"

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "rdp/pixel.hpp"

namespace rdp::pdu {

StackResult<std::vector<BitmapData>> decode_bitmap_update(std::span<const std::uint8_t> data) {
    constexpr std::string_view name = "bitmap update";
    Reader r(data);
    std::uint16_t type = 0, count = 0;
    if (!r.u16le(type) || !r.u16le(count)) return truncated(name);
    if (type != UPDATETYPE_BITMAP) return decode_error(name, "not a bitmap update");
    // Every rectangle has its fixed fields, so the data bounds the count before anything is
    // sized by it.
    constexpr std::size_t BITMAP_DATA_FIXED = 18;
    // For example, 100 remaining bytes allow at most 100 / 18 = 5 rectangles.
    if (count > r.remaining() / BITMAP_DATA_FIXED)
        return decode_error(name, "more rectangles than the update holds");
    std::vector<BitmapData> out;
    out.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        BitmapData b;
        std::uint16_t length = 0;
        if (!r.u16le(b.dest_left) || !r.u16le(b.dest_top) || !r.u16le(b.dest_right) ||
            !r.u16le(b.dest_bottom) || !r.u16le(b.width) || !r.u16le(b.height) || !r.u16le(b.bpp) ||
            !r.u16le(b.flags) || !r.u16le(length))
            return truncated(name);
        std::span<const std::uint8_t> stream;
        // The rectangle's bitmapLength bytes follow its nine fixed fields directly.
        if (!r.bytes(length, stream)) return decode_error(name, "bitmap data overruns the update");
        // The compressed data header (TS_CD_HEADER) only repeats what the rectangle says.
        if (b.compressed() && !(b.flags & NO_BITMAP_COMPRESSION_HDR)) {
            // The header is 8 bytes; a shorter stream is an error rather than an empty bitmap.
            if (stream.size() < 8) return decode_error(name, "compressed data header truncated");
            stream = stream.subspan(8);
        }
        // Points into the input rather than copying it.
        b.data = stream;
        out.push_back(b);
    }
    return out;
}

StackResult<void> decode_palette_update(std::span<const std::uint8_t> data,
                                        codecs::Palette& palette) {
    constexpr std::string_view name = "palette update";
    Reader r(data);
    std::uint16_t type = 0, pad = 0;
    std::uint32_t count = 0;
    if (!r.u16le(type) || !r.u16le(pad) || !r.u32le(count)) return truncated(name);
    if (type != UPDATETYPE_PALETTE) return decode_error(name, "not a palette update");
    // At most 256 entries are allowed, so a larger count is refused before any bytes are read.
    if (count > 256) return decode_error(name, "more than 256 colours");
    std::span<const std::uint8_t> rgb;
    if (!r.bytes(std::size_t(count) * 3, rgb)) return truncated(name);
    // Only the first count entries are overwritten; the rest keep their earlier colours. Each
    // entry is stored as R, G, B triples.
    for (std::uint32_t i = 0; i < count; ++i)
        palette[i] = pixel::pack(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    return {};
}

StackResult<std::vector<SurfaceBits>> decode_surface_commands(std::span<const std::uint8_t> data) {
    constexpr std::string_view name = "surface command";
    constexpr std::uint16_t CMDTYPE_SET_SURFACE_BITS = 0x0001;
    constexpr std::uint16_t CMDTYPE_FRAME_MARKER = 0x0004;
    constexpr std::uint16_t CMDTYPE_STREAM_SURFACE_BITS = 0x0006;
    constexpr std::uint8_t EX_COMPRESSED_BITMAP_HEADER_PRESENT = 0x01;
    Reader r(data);
    std::vector<SurfaceBits> out;
    // Commands follow one another until the data is used up; an empty input gives an empty list.
    while (!r.empty()) {
        std::uint16_t type = 0;
        if (!r.u16le(type)) return truncated(name);
        // A frame marker's remaining six bytes are skipped, and it adds nothing to the result.
        if (type == CMDTYPE_FRAME_MARKER) {
            if (!r.skip(6)) return truncated(name);
            continue;
        }
        // An unknown command type fails the whole decode, including any commands already read.
        if (type != CMDTYPE_SET_SURFACE_BITS && type != CMDTYPE_STREAM_SURFACE_BITS)
            return decode_error(name, "unknown command type");
        SurfaceBits s;
        std::uint8_t flags = 0, reserved = 0;
        std::uint32_t length = 0;
        // Header order: destination rectangle, bpp, flags, reserved, codecID, width, height, then
        // a 32-bit bitmapDataLength.
        if (!r.u16le(s.dest_left) || !r.u16le(s.dest_top) || !r.u16le(s.dest_right) ||
            !r.u16le(s.dest_bottom) || !r.u8(s.bpp) || !r.u8(flags) || !r.u8(reserved) ||
            !r.u8(s.codec_id) || !r.u16le(s.width) || !r.u16le(s.height) || !r.u32le(length))
            return truncated(name);
        // The extended header (TS_COMPRESSED_BITMAP_HEADER_EX) is not counted in the length.
        if ((flags & EX_COMPRESSED_BITMAP_HEADER_PRESENT) && !r.skip(24)) return truncated(name);
        // Like the bitmap update, the data stays a span into the input.
        if (!r.bytes(length, s.data)) return decode_error(name, "bitmap data overruns the update");
        out.push_back(s);
    }
    return out;
}

}  // namespace rdp::pdu
