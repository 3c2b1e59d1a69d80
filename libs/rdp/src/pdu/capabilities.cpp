/*
 * Encodes and decodes Demand Active and Confirm Active bodies with their lists of capability sets,
 * builds the client's capability sets from options, and extracts the few server values the client
 * uses. Each set is written as a type, a length that includes its 4-byte header, and the data. The
 * combined length field covers the count, the pad and all sets. Decoding checks every length
 * against the bytes that remain and returns a truncated or decode error.
 */
#include "rdp/pdu/capabilities.hpp"

#include <algorithm>

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"

namespace rdp::pdu {

namespace {

// Upper bound on the count field when decoding, checked before any set is read.
constexpr std::size_t MAX_CAPABILITY_SETS = 256;

// The length field is the data size plus 4 for the type and length. For example, 20 data bytes
// give 24.
void write_sets(Writer& w, const std::vector<CapabilitySet>& sets) {
    for (const auto& s : sets) {
        w.u16le(s.type).u16le(static_cast<std::uint16_t>(s.data.size() + 4)).bytes(s.data);
    }
}
// For example, two sets with 20 and 8 data bytes give 4 + 24 + 12 = 40.
std::size_t sets_size(const std::vector<CapabilitySet>& sets) {
    std::size_t n = 4;  // numberCapabilities, pad
    for (const auto& s : sets) n += 4 + s.data.size();
    return n;
}

// Takes exactly combined bytes from r first, so the sets cannot read past the combined length and
// r continues after them. combined must be at least 4 to hold the count and pad. Any bytes left in
// the block after count sets are not checked.
StackResult<void> read_sets(Reader& r, std::size_t combined, std::string_view name,
                            std::vector<CapabilitySet>& out) {
    std::span<const std::uint8_t> all;
    if (combined < 4 || !r.bytes(combined, all)) return truncated(name);
    Reader c(all);
    std::uint16_t count = 0, pad = 0;
    // These two reads cannot fail, because combined was checked to be at least 4.
    c.u16le(count);
    c.u16le(pad);
    if (count > MAX_CAPABILITY_SETS) return decode_error(name, "too many capability sets");
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t type = 0, length = 0;
        if (!c.u16le(type) || !c.u16le(length)) return truncated(name);
        // A length below 4 would make length - 4 wrap round.
        if (length < 4) return decode_error(name, "invalid capability set length");
        std::span<const std::uint8_t> data;
        if (!c.bytes(length - 4u, data)) return truncated(name);
        // The data is copied, so the sets do not point into body.
        out.push_back(CapabilitySet{type, {data.begin(), data.end()}});
    }
    return {};
}

CapabilitySet make(std::uint16_t type, std::vector<std::uint8_t> data) {
    return CapabilitySet{type, std::move(data)};
}

}  // namespace

// The fields are written in order: share id, source descriptor length, combined length, the
// descriptor, count and pad, the sets, then the session id.
std::vector<std::uint8_t> encode_demand_active(const DemandActive& d) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u32le(d.share_id).u16le(static_cast<std::uint16_t>(d.source_descriptor.size()));
    w.u16le(static_cast<std::uint16_t>(sets_size(d.capabilities)));
    w.bytes(d.source_descriptor);
    w.u16le(static_cast<std::uint16_t>(d.capabilities.size())).u16le(0);
    write_sets(w, d.capabilities);
    w.u32le(d.session_id);
    return out;
}

StackResult<DemandActive> decode_demand_active(std::span<const std::uint8_t> body) {
    constexpr std::string_view name = "demand active";
    Reader r(body);
    DemandActive d;
    std::uint16_t source_len = 0, combined = 0;
    std::span<const std::uint8_t> source;
    if (!r.u32le(d.share_id) || !r.u16le(source_len) || !r.u16le(combined) ||
        !r.bytes(source_len, source))
        return truncated(name);
    d.source_descriptor.assign(source.begin(), source.end());
    TRY(read_sets(r, combined, name, d.capabilities));
    // The result of this read is ignored, so a body that ends after the sets still decodes and
    // session_id keeps its constructed value.
    r.u32le(d.session_id);  // optional in practice
    return d;
}

// Same layout as demand active, but with an originator id after the share id and no trailing
// session id.
std::vector<std::uint8_t> encode_confirm_active(const ConfirmActive& c) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.u32le(c.share_id).u16le(c.originator_id);
    w.u16le(static_cast<std::uint16_t>(c.source_descriptor.size()));
    w.u16le(static_cast<std::uint16_t>(sets_size(c.capabilities)));
    w.bytes(c.source_descriptor);
    w.u16le(static_cast<std::uint16_t>(c.capabilities.size())).u16le(0);
    write_sets(w, c.capabilities);
    return out;
}

StackResult<ConfirmActive> decode_confirm_active(std::span<const std::uint8_t> body) {
    constexpr std::string_view name = "confirm active";
    Reader r(body);
    ConfirmActive c;
    std::uint16_t source_len = 0, combined = 0;
    std::span<const std::uint8_t> source;
    if (!r.u32le(c.share_id) || !r.u16le(c.originator_id) || !r.u16le(source_len) ||
        !r.u16le(combined) || !r.bytes(source_len, source))
        return truncated(name);
    c.source_descriptor.assign(source.begin(), source.end());
    TRY(read_sets(r, combined, name, c.capabilities));
    return c;
}

// Builds the sets in a fixed order. add runs each fill lambda on a fresh writer and wraps the
// bytes with the set type.
std::vector<CapabilitySet> client_capabilities(const ClientCapabilityOptions& o) {
    std::vector<CapabilitySet> sets;
    auto add = [&](std::uint16_t type, auto fill) {
        std::vector<std::uint8_t> d;
        Writer w(d);
        fill(w);
        sets.push_back(make(type, std::move(d)));
    };
    add(capset::GENERAL, [&](Writer& w) {
        // The client's OS type, protocol 0x200; fast-path output, long credentials, no
        // bitmap compression header, salted checksums.
        w.u16le(o.os_major_type).u16le(0).u16le(0x0200).u16le(0).u16le(0);
        w.u16le(0x0001 | 0x0004 | 0x0400 | 0x0010);
        w.u16le(0).u16le(0).u16le(0).u8(1).u8(1);
    });
    add(capset::BITMAP, [&](Writer& w) {
        // Skipping alpha is always allowed. Lossy compression adds the dynamic colour fidelity and
        // colour subsampling flags.
        std::uint8_t drawing = DRAW_ALLOW_SKIP_ALPHA;
        if (o.lossy_bitmap_compression)
            drawing |= DRAW_ALLOW_DYNAMIC_COLOR_FIDELITY | DRAW_ALLOW_COLOR_SUBSAMPLING;
        // The colour depth and desktop size come from the options.
        w.u16le(o.color_depth).u16le(1).u16le(1).u16le(1);
        w.u16le(o.desktop_width).u16le(o.desktop_height).u16le(0);
        w.u16le(1).u16le(1).u8(0).u8(drawing).u16le(1).u16le(0);
    });
    add(capset::ORDER, [](Writer& w) {
        // No drawing order is supported: every orderSupport entry stays 0.
        w.zeros(16).u32le(0).u16le(1).u16le(20).u16le(0).u16le(1).u16le(0);
        w.u16le(0x0002 | 0x0008);  // NEGOTIATEORDERSUPPORT, ZEROBOUNDSDELTASSUPPORT
        w.zeros(32).u16le(0).u16le(0).u32le(0).u32le(230400).u16le(0).u16le(0).u16le(0).u16le(0);
    });
    add(capset::BITMAPCACHE_REV2, [](Writer& w) {
        w.u16le(0).u8(0).u8(0);  // no persistent keys, no cells
        w.zeros(5 * 4 + 12);
    });
    add(capset::POINTER, [&](Writer& w) {
        // Without server pointers, both cache sizes are 0.
        const std::uint16_t cache = o.server_pointer ? codecs::POINTER_CACHE_SIZE : 0;
        w.u16le(1).u16le(cache).u16le(cache);
    });
    add(capset::INPUT, [&](Writer& w) {
        w.u16le(INPUT_FLAG_SCANCODES | INPUT_FLAG_MOUSEX | INPUT_FLAG_FASTPATH_INPUT |
                INPUT_FLAG_UNICODE | INPUT_FLAG_FASTPATH_INPUT2 | TS_INPUT_FLAG_MOUSE_HWHEEL);
        // The keyboard layout, type, subtype and function keys are taken from the options
        // unchanged.
        w.u16le(0).u32le(o.keyboard_layout).u32le(o.keyboard_type).u32le(o.keyboard_subtype);
        w.u32le(o.keyboard_function_keys).zeros(64);
    });
    add(capset::BRUSH, [](Writer& w) { w.u32le(0); });
    add(capset::GLYPHCACHE, [](Writer& w) {
        w.zeros(10 * 4).u32le(0).u16le(0).u16le(0);  // GLYPH_SUPPORT_NONE
    });
    add(capset::OFFSCREENCACHE, [](Writer& w) { w.u32le(0).u16le(0).u16le(0); });
    add(capset::VIRTUALCHANNEL, [](Writer& w) { w.u32le(0).u32le(1600); });
    add(capset::SOUND, [](Writer& w) { w.u16le(0).u16le(0); });
    add(capset::MULTIFRAGMENTUPDATE, [&](Writer& w) { w.u32le(o.multifragment_max_request_size); });
    add(capset::LARGE_POINTER,
        [](Writer& w) { w.u16le(LARGE_POINTER_FLAG_96x96 | LARGE_POINTER_FLAG_384x384); });
    add(capset::SURFACE_COMMANDS, [](Writer& w) {
        w.u32le(SURFCMDS_SET_SURFACE_BITS | SURFCMDS_STREAM_SURFACE_BITS).u32le(0);
    });
    add(capset::BITMAP_CODECS, [&](Writer& w) {
        // The set starts with the codec count: 1 with a RemoteFX id and 0 otherwise, followed only
        // then by that codec's guid, id and properties.
        w.u8(o.remotefx_codec_id ? 1 : 0);
        if (o.remotefx_codec_id) {
            w.bytes(CODEC_GUID_REMOTEFX).u8(*o.remotefx_codec_id);
            // TS_RFX_CLNT_CAPS_CONTAINER with one capability set of two image-mode entries:
            // 64x64 tiles, ICT colour conversion, DWT 5/3, RLGR1 and RLGR3.
            w.u16le(49);
            w.u32le(49).u32le(1).u32le(37);
            w.u16le(0xCBC0).u32le(8).u16le(1);
            w.u16le(0xCBC1).u32le(29).u8(1).u16le(0xCFC0).u16le(2).u16le(8);
            static_assert(codecs::REMOTEFX_ENTROPIES.size() == 2, "the lengths count two entries");
            for (std::uint8_t entropy : codecs::REMOTEFX_ENTROPIES) {
                w.u16le(codecs::REMOTEFX_VERSION).u16le(codecs::REMOTEFX_TILE_SIZE).u8(0);
                w.u8(codecs::REMOTEFX_COL_CONV_ICT).u8(codecs::REMOTEFX_TRANSFORM_DWT_53);
                w.u8(entropy);
            }
        }
    });
    return sets;
}

// Only five set types are read and all others are skipped. A later set of the same type overwrites
// an earlier one. Each read returns truncated when its data is too short.
StackResult<ServerCapabilities> read_server_capabilities(std::span<const CapabilitySet> sets) {
    ServerCapabilities out;
    for (const auto& s : sets) {
        Reader r(s.data);
        switch (s.type) {
            case capset::BITMAP: {
                // The depth and three further fields are read only to reach the width and height.
                std::uint16_t depth = 0, r1 = 0, r4 = 0, r8 = 0, w = 0, h = 0;
                if (!r.u16le(depth) || !r.u16le(r1) || !r.u16le(r4) || !r.u16le(r8) ||
                    !r.u16le(w) || !r.u16le(h))
                    return truncated("bitmap capability set");
                out.desktop_width = w;
                out.desktop_height = h;
                break;
            }
            case capset::INPUT:
                if (!r.u16le(out.input_flags)) return truncated("input capability set");
                break;
            case capset::LARGE_POINTER:
                if (!r.u16le(out.large_pointer_flags))
                    return truncated("large pointer capability set");
                break;
            case capset::MULTIFRAGMENTUPDATE: {
                std::uint32_t v = 0;
                if (!r.u32le(v)) return truncated("multifragment update capability set");
                out.multifragment_max_request_size = v;
                break;
            }
            case capset::BITMAP_CODECS: {
                std::uint8_t count = 0;
                if (!r.u8(count)) return truncated("bitmap codecs capability set");
                // Each codec entry is skipped by its own length. Only whether RemoteFX is listed
                // is recorded.
                for (std::uint8_t i = 0; i < count; ++i) {
                    std::span<const std::uint8_t> guid, props;
                    std::uint8_t id = 0;
                    std::uint16_t len = 0;
                    if (!r.bytes(16, guid) || !r.u8(id) || !r.u16le(len) || !r.bytes(len, props))
                        return truncated("bitmap codecs capability set");
                    if (std::equal(guid.begin(), guid.end(), CODEC_GUID_REMOTEFX.begin()))
                        out.remotefx_listed = true;
                }
                break;
            }
            default: break;
        }
    }
    return out;
}

}  // namespace rdp::pdu
