/*
 * Builds client input PDUs from keyboard and pointer events in one of two forms. The fast-path
 * form uses one-byte event headers and a variable-length PDU header. The slow-path form is an
 * input share data PDU with 16-bit message types, whose outer headers come from
 * encode_client_share_data. Both forms fold wheel rotation into the pointer flags through
 * pointer_flags.
 */
#include "session/input.hpp"

#include "rdp/pdu/bytes.hpp"

namespace rdp {

std::uint16_t pointer_flags(const PointerEvent& e) noexcept {
    // The rotation travels as a 9-bit two's complement: its low 8 bits, and bit 8 for the sign
    // (PTRFLAGS_WHEEL_NEGATIVE). A rotation outside -256..255 keeps only those bits.
    const auto units = static_cast<std::uint16_t>(e.wheel_units);
    // Example: wheel_units -120 casts to 0xFF88, and its low byte 0x88 goes into the flags; the
    // sign check below then adds 0x0100.
    std::uint16_t flags = std::uint16_t(e.flags | (units & 0x00FF));
    if (e.wheel_units < 0) flags |= 0x0100;
    return flags;
}

namespace session {
namespace {

constexpr std::uint8_t FASTPATH_INPUT_EVENT_SCANCODE = 0x0;
constexpr std::uint8_t FASTPATH_INPUT_EVENT_MOUSE = 0x1;
constexpr std::uint16_t INPUT_EVENT_SCANCODE = 0x0004;
constexpr std::uint16_t INPUT_EVENT_MOUSE = 0x8001;
constexpr std::uint16_t KBDFLAGS_EXTENDED = 0x0100;
constexpr std::uint16_t KBDFLAGS_RELEASE = 0x8000;

}  // namespace

std::vector<std::uint8_t> encode_fastpath_input(std::span<const InputEvent> events) {
    std::vector<std::uint8_t> body;
    pdu::Writer w(body);
    for (const InputEvent& ev : events) {
        if (const auto* k = std::get_if<KeyboardEvent>(&ev)) {
            // The event code fills the top 3 bits and the keyboard flags the low 5; the scancode
            // byte follows. Bit 0 of k->flags is release and bit 1 is extended, as the slow-path
            // mapping shows.
            w.u8(std::uint8_t((FASTPATH_INPUT_EVENT_SCANCODE << 5) | (k->flags & 0x1F)))
                .u8(k->code);
        } else {
            const auto& p = std::get<PointerEvent>(ev);
            // A mouse event has no header flags, followed by pointer flags, x and y as
            // little-endian 16-bit values, 7 bytes in all.
            w.u8(FASTPATH_INPUT_EVENT_MOUSE << 5).u16le(pointer_flags(p)).u16le(p.x).u16le(p.y);
        }
    }
    // numEvents sits in the header when it fits in 4 bits, else in a byte after the length.
    const bool count_in_header = events.size() <= 15;
    const std::size_t extra = count_in_header ? 0 : 1;
    // The total counts the header byte, one length byte, the optional count byte and the body.
    // Past 0x7F the length needs a second byte, which also counts. Example: 50 pointer events give
    // a 350-byte body, 1 + 1 + 1 + 350 = 353, then 354, written as 0x81 0x62.
    std::size_t total = 1 + 1 + extra + body.size();
    const bool long_length = total > 0x7F;
    if (long_length) ++total;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    pdu::Writer o(out);
    // The event count sits in bits 2 to 5; the low two bits, the action, stay 0 for fast-path.
    o.u8(std::uint8_t(count_in_header ? (events.size() << 2) : 0));
    if (long_length) {
        // The two-byte form marks itself with the top bit of the first byte and holds a 15-bit
        // big-endian length.
        o.u8(std::uint8_t(0x80 | (total >> 8))).u8(std::uint8_t(total));
    } else {
        o.u8(std::uint8_t(total));
    }
    if (!count_in_header) o.u8(std::uint8_t(events.size()));
    o.bytes(body);
    return out;
}

std::vector<std::uint8_t> encode_slowpath_input(const pdu::ShareContext& ctx,
                                                std::span<const InputEvent> events) {
    std::vector<std::uint8_t> body;
    pdu::Writer w(body);
    // numEvents, then a zero pad field.
    w.u16le(std::uint16_t(events.size())).u16le(0);
    for (const InputEvent& ev : events) {
        w.u32le(0);  // eventTime: ignored by servers
        if (const auto* k = std::get_if<KeyboardEvent>(&ev)) {
            std::uint16_t flags = 0;
            // Maps the fast-path flag bits to the slow-path KBDFLAGS values; the last 16-bit field
            // written below is a zero pad.
            if (k->flags & 0x01) flags |= KBDFLAGS_RELEASE;
            if (k->flags & 0x02) flags |= KBDFLAGS_EXTENDED;
            w.u16le(INPUT_EVENT_SCANCODE).u16le(flags).u16le(k->code).u16le(0);
        } else {
            const auto& p = std::get<PointerEvent>(ev);
            w.u16le(INPUT_EVENT_MOUSE).u16le(pointer_flags(p)).u16le(p.x).u16le(p.y);
        }
    }
    return pdu::encode_client_share_data(ctx, pdu::pdu_type2::INPUT, body);
}

}  // namespace session
}  // namespace rdp
