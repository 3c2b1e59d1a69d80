#pragma once
// The active session: server PDUs in, one whole PDU at a time, drawn into the desktop image;
// what the caller must do about them out, as a list of SessionOutput items in order. Input
// events and the graceful shutdown go the other way, as bytes for the server.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rdp/codecs/bitmap.hpp"
#include "rdp/connection_result.hpp"
#include "rdp/desktop_image.hpp"
#include "rdp/pdu/frame.hpp"
#include "rdp/pdu/pointer.hpp"
#include "rdp/stack_error.hpp"

namespace rdp {

using pdu::PointerBitmap;

// Bytes to write to the server.
struct ServerBytes {
    std::vector<std::uint8_t> bytes;
};
// The image was redrawn; `rect` bounds what changed.
struct ImageChanged {
    codecs::Rect rect;
};
struct CursorToDefault {};
struct CursorToHidden {};
struct CursorMoved {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct CursorShape {
    PointerBitmap bitmap;
};
// The server ended the session; the reason text says why.
struct Terminated {
    std::string reason;
};
// The server deactivated the share (a reactivation sequence follows).
struct DeactivateAll {};

using SessionOutput = std::variant<ServerBytes, ImageChanged, CursorToDefault, CursorToHidden,
                                   CursorMoved, CursorShape, Terminated, DeactivateAll>;

// Fast-path keyboard event: flags FASTPATH_INPUT_KBDFLAGS_RELEASE (0x01) and _EXTENDED (0x02).
struct KeyboardEvent {
    std::uint8_t flags = 0;
    std::uint8_t code = 0;
};
// Fast-path pointer event: PTRFLAGS_* flags, signed wheel units (sent as a 9-bit two's
// complement in the low bits of pointerFlags), position.
struct PointerEvent {
    std::uint16_t flags = 0;
    std::int16_t wheel_units = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
using InputEvent = std::variant<KeyboardEvent, PointerEvent>;

// pointerFlags of a pointer event: the flags with the wheel units in bits 0 to 8.
std::uint16_t pointer_flags(const PointerEvent& e) noexcept;

class SessionStage {
public:
    explicit SessionStage(const ConnectionResult& connection);
    ~SessionStage();
    SessionStage(SessionStage&&) noexcept;
    SessionStage& operator=(SessionStage&&) noexcept;

    // One whole server PDU, fast-path or X.224 as its first byte said. Draws bitmap and
    // surface updates into `image` and gives the outputs in order. Fails (decode) on a PDU
    // that does not parse, an encrypted or bulk-compressed fast-path PDU, a fragment out of
    // sequence or over the reassembly bound, or a bitmap that does not decode.
    StackResult<std::vector<SessionOutput>> process_pdu(DesktopImage& image, pdu::Action action,
                                                        std::span<const std::uint8_t> bytes);

    // One input PDU holding all `events` (fast-path when the server allows it, else a
    // slow-path input PDU). Fails (encode) on an empty list.
    StackResult<std::vector<SessionOutput>> process_input(DesktopImage& image,
                                                          std::span<const InputEvent> events);

    // The client's shutdown request (a share data PDU of type PDUTYPE2_SHUTDOWN_REQUEST on
    // the I/O channel).
    StackResult<std::vector<SessionOutput>> request_shutdown();

    // Notes where the host put the pointer.
    void record_pointer_position(std::uint16_t x, std::uint16_t y) noexcept;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace rdp
