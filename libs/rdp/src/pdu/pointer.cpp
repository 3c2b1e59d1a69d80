/*
 * Decodes pointer updates, from both slow-path pointer PDUs and fast-path pointer updates, into
 * PointerUpdate values. decode_pointer_pdu reads a message type and pad word and then dispatches
 * on the type. decode_fastpath_pointer dispatches on a code its caller has already read. Both send
 * the three shape forms through attribute to decode_pointer_attribute, which reads the shape
 * header, checks the depth and the size, and turns the bottom-up XOR and AND masks into a top-down
 * RGBA bitmap one pixel at a time through xor_pixel. Unknown types and unknown system pointers
 * give an empty PointerUpdate rather than an error.
 */
#include "rdp/pdu/pointer.hpp"

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"
#include "rdp/pdu/fastpath.hpp"
#include "rdp/pixel.hpp"

namespace rdp::pdu {
namespace {

// Caps both width and height, so the RGBA buffer never exceeds 384 * 384 * 4 = 589,824 bytes.
constexpr std::uint16_t MAX_POINTER_SIZE = 384;

// Returns the packed colour of column x in one XOR-mask row. Bits are read most significant first,
// so at 1 bpp x = 10 reads bit 5 of byte 1. The 15 and 16 bpp pixels are little-endian words. The
// 24 and 32 bpp pixels are stored B, G, R(, A) and are passed to pack as R, G, B(, A).
std::uint32_t xor_pixel(const std::uint8_t* row, std::size_t x, std::uint16_t bpp,
                        const codecs::Palette& palette) {
    switch (bpp) {
        case 1: return ((row[x / 8] >> (7 - x % 8)) & 1) ? 0xFFFFFFFFu : 0xFF000000u;
        case 8: return palette[row[x]] | 0xFF000000u;
        case 15: return pixel::from555(row[2 * x] | (row[2 * x + 1] << 8));
        case 16: return pixel::from565(row[2 * x] | (row[2 * x + 1] << 8));
        case 24: return pixel::pack(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        // Only 32 bpp reaches this branch, because the caller rejects every other depth first.
        default: return pixel::pack(row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]);
    }
}

}  // namespace

StackResult<PointerAttribute> decode_pointer_attribute(std::span<const std::uint8_t> data,
                                                       PointerForm form,
                                                       const codecs::Palette& palette) {
    constexpr std::string_view name = "pointer update";
    Reader r(data);
    PointerAttribute out;
    std::uint16_t bpp = 24, w = 0, h = 0;
    std::uint32_t and_len = 0, xor_len = 0;
    // The colour form has no xorBpp field, so bpp keeps its default of 24.
    if (form != PointerForm::color && !r.u16le(bpp)) return truncated(name);
    if (!r.u16le(out.cache_index) || !r.u16le(out.bitmap.hotspot_x) ||
        !r.u16le(out.bitmap.hotspot_y) || !r.u16le(w) || !r.u16le(h))
        return truncated(name);
    // Only the large form carries 32-bit mask lengths; the other forms carry 16-bit lengths, which
    // are widened here.
    if (form == PointerForm::large) {
        if (!r.u32le(and_len) || !r.u32le(xor_len)) return truncated(name);
    } else {
        std::uint16_t a = 0, x = 0;
        if (!r.u16le(a) || !r.u16le(x)) return truncated(name);
        and_len = a;
        xor_len = x;
    }
    if (bpp != 1 && bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32)
        return decode_error(name, "unsupported xorBpp");
    if (w > MAX_POINTER_SIZE || h > MAX_POINTER_SIZE)
        return decode_error(name, "pointer too large");
    std::span<const std::uint8_t> xor_mask, and_mask;
    // The XOR mask comes before the AND mask in the data.
    if (!r.bytes(xor_len, xor_mask) || !r.bytes(and_len, and_mask)) return truncated(name);
    // Rows are padded to a multiple of two bytes. For example, w = 31 at 24 bpp gives (744 + 15) /
    // 16 * 2 = 94 bytes, and the 1-bit AND row gives (31 + 15) / 16 * 2 = 4 bytes.
    const std::size_t xor_stride = (std::size_t(w) * bpp + 15) / 16 * 2;
    const std::size_t and_stride = (std::size_t(w) + 15) / 16 * 2;
    if (xor_mask.size() < xor_stride * h) return decode_error(name, "XOR mask too short");
    // An empty AND mask is accepted. In that case no pixel is made transparent by it.
    const bool have_and = !and_mask.empty();
    if (have_and && and_mask.size() < and_stride * h)
        return decode_error(name, "AND mask too short");

    out.bitmap.width = w;
    out.bitmap.height = h;
    out.bitmap.rgba.assign(std::size_t(w) * h * 4, 0);
    bool any_alpha = false;
    // If any alpha byte in a 32 bpp mask is nonzero, the mask's own alpha is kept and the AND mask
    // is ignored. An all-zero alpha channel is treated as absent and forced opaque below.
    if (bpp == 32) {
        for (std::size_t i = 3; i < xor_stride * h; i += 4) any_alpha |= xor_mask[i] != 0;
    }
    // Both masks hold their rows bottom-up.
    for (std::size_t y = 0; y < h; ++y) {
        // Output row y comes from mask row h - 1 - y. This flips the bottom-up masks into the
        // top-down RGBA buffer.
        const std::uint8_t* xr = xor_mask.data() + (h - 1 - y) * xor_stride;
        const std::uint8_t* ar = have_and ? and_mask.data() + (h - 1 - y) * and_stride : nullptr;
        std::uint8_t* dst = out.bitmap.rgba.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x) {
            std::uint32_t c = xor_pixel(xr, x, bpp, palette);
            if (bpp != 32 || !any_alpha) {
                c |= 0xFF000000u;
                // The AND bit is taken most significant bit first, the same way as 1 bpp XOR
                // pixels.
                const bool transparent_bit = ar && ((ar[x / 8] >> (7 - x % 8)) & 1);
                if (transparent_bit) {
                    // AND 1 with XOR black leaves the screen as it is; any other XOR colour
                    // would invert it, which an RGBA shape cannot say: show it as black.
                    c = (c & 0x00FFFFFFu) == 0 ? 0 : 0xFF000000u;
                }
            }
            pixel::store(dst + 4 * x, c);
        }
    }
    return out;
}

namespace {

// An attribute decode as a pointer update.
StackResult<PointerUpdate> attribute(std::span<const std::uint8_t> data, PointerForm form,
                                     const codecs::Palette& palette) {
    // TRY returns a decode failure as it is; a success becomes the attribute alternative of
    // PointerUpdate.
    return PointerUpdate{TRY(decode_pointer_attribute(data, form, palette))};
}

}  // namespace

StackResult<PointerUpdate> decode_pointer_pdu(std::span<const std::uint8_t> body,
                                              const codecs::Palette& palette) {
    constexpr std::string_view name = "pointer update";
    Reader r(body);
    std::uint16_t type = 0, pad = 0;
    if (!r.u16le(type) || !r.u16le(pad)) return truncated(name);
    switch (type) {
        case pointer_message::SYSTEM: {
            std::uint32_t sys = 0;
            if (!r.u32le(sys)) return truncated(name);
            // Any other system pointer value gives an empty update rather than an error.
            if (sys == SYSPTR_NULL) return PointerUpdate{PointerHidden{}};
            if (sys == SYSPTR_DEFAULT) return PointerUpdate{PointerDefault{}};
            return PointerUpdate{};
        }
        case pointer_message::POSITION: {
            PointerPosition p;
            if (!r.u16le(p.x) || !r.u16le(p.y)) return truncated(name);
            return PointerUpdate{p};
        }
        // The shape forms get the bytes after the four-byte type and pad header.
        case pointer_message::COLOR: return attribute(r.rest(), PointerForm::color, palette);
        case pointer_message::POINTER: return attribute(r.rest(), PointerForm::fresh, palette);
        case pointer_message::LARGE: return attribute(r.rest(), PointerForm::large, palette);
        case pointer_message::CACHED: {
            PointerCached c;
            if (!r.u16le(c.cache_index)) return truncated(name);
            return PointerUpdate{c};
        }
        // An unknown message type is ignored rather than rejected.
        default: return PointerUpdate{};
    }
}

// Fast-path data carries no type header, so the whole span goes to the shape decoder. The null and
// default codes read nothing.
StackResult<PointerUpdate> decode_fastpath_pointer(std::uint8_t code,
                                                   std::span<const std::uint8_t> data,
                                                   const codecs::Palette& palette) {
    namespace fu = fastpath_update;
    Reader r(data);
    switch (code) {
        case fu::PTR_NULL: return PointerUpdate{PointerHidden{}};
        case fu::PTR_DEFAULT: return PointerUpdate{PointerDefault{}};
        case fu::PTR_POSITION: {
            PointerPosition p;
            if (!r.u16le(p.x) || !r.u16le(p.y)) return truncated("pointer position update");
            return PointerUpdate{p};
        }
        case fu::COLOR: return attribute(data, PointerForm::color, palette);
        case fu::POINTER: return attribute(data, PointerForm::fresh, palette);
        case fu::LARGE_POINTER: return attribute(data, PointerForm::large, palette);
        case fu::CACHED: {
            PointerCached c;
            if (!r.u16le(c.cache_index)) return truncated("cached pointer update");
            return PointerUpdate{c};
        }
        default: return PointerUpdate{};
    }
}

}  // namespace rdp::pdu
