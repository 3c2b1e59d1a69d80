#include "rdp/pdu/finalization.hpp"

#include "rdp/pdu/bytes.hpp"
#include "rdp/pdu/decode.hpp"

namespace rdp::pdu {

std::vector<std::uint8_t> encode_synchronize(const Synchronize& s) {
    std::vector<std::uint8_t> out;
    Writer(out).u16le(s.message_type).u16le(s.target_user);
    return out;
}
StackResult<Synchronize> decode_synchronize(std::span<const std::uint8_t> body) {
    Reader r(body);
    Synchronize s;
    if (!r.u16le(s.message_type) || !r.u16le(s.target_user)) return truncated("synchronize");
    return s;
}

std::vector<std::uint8_t> encode_control(const Control& c) {
    std::vector<std::uint8_t> out;
    Writer(out).u16le(c.action).u16le(c.grant_id).u32le(c.control_id);
    return out;
}
StackResult<Control> decode_control(std::span<const std::uint8_t> body) {
    Reader r(body);
    Control c;
    if (!r.u16le(c.action) || !r.u16le(c.grant_id) || !r.u32le(c.control_id))
        return truncated("control");
    return c;
}

std::vector<std::uint8_t> encode_font_list(const FontList& f) {
    std::vector<std::uint8_t> out;
    Writer(out).u16le(f.number_fonts).u16le(f.total_num_fonts).u16le(f.flags).u16le(f.entry_size);
    return out;
}
StackResult<FontList> decode_font_list(std::span<const std::uint8_t> body) {
    Reader r(body);
    FontList f;
    if (!r.u16le(f.number_fonts) || !r.u16le(f.total_num_fonts) || !r.u16le(f.flags) ||
        !r.u16le(f.entry_size))
        return truncated("font list");
    return f;
}

std::vector<std::uint8_t> encode_font_map(const FontMap& f) {
    std::vector<std::uint8_t> out;
    Writer(out)
        .u16le(f.number_entries)
        .u16le(f.total_num_entries)
        .u16le(f.flags)
        .u16le(f.entry_size);
    return out;
}
StackResult<FontMap> decode_font_map(std::span<const std::uint8_t> body) {
    Reader r(body);
    FontMap f;
    if (!r.u16le(f.number_entries) || !r.u16le(f.total_num_entries) || !r.u16le(f.flags) ||
        !r.u16le(f.entry_size))
        return truncated("font map");
    return f;
}

StackResult<std::uint32_t> decode_set_error_info(std::span<const std::uint8_t> body) {
    Reader r(body);
    std::uint32_t e = 0;
    if (!r.u32le(e)) return truncated("set error info");
    return e;
}

}  // namespace rdp::pdu
