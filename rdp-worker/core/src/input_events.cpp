/*
 * Translates one parsed Command into the RDP input event sent for it. Mouse commands become
 * pointer events carrying the flags above and the position, key commands become keyboard events,
 * and Connect and Shutdown give no event.
 */
#include "worker_core/input_events.hpp"

#include <type_traits>
#include <variant>

namespace worker {

namespace {

std::uint16_t button_flag(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return PTRFLAGS_BUTTON1;
        case MouseButton::Right: return PTRFLAGS_BUTTON2;
        case MouseButton::Middle: return PTRFLAGS_BUTTON3;
    }
    // Reached only for a value outside the three buttons.
    return PTRFLAGS_BUTTON1;
}

rdp::InputEvent pointer(std::uint16_t flags, std::int16_t wheel_units, std::uint16_t x,
                        std::uint16_t y) {
    return rdp::InputEvent{rdp::PointerEvent{flags, wheel_units, x, y}};
}

}  // namespace

std::optional<rdp::InputEvent> input_event_for(const Command& command) {
    return std::visit(
        [](const auto& c) -> std::optional<rdp::InputEvent> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::MouseMove>) {
                return pointer(PTRFLAGS_MOVE, 0, c.x, c.y);
            } else if constexpr (std::is_same_v<T, command::MouseButton>) {
                // A press sets DOWN beside the button flag and a release sends the button flag
                // alone: Right released is 0x2000, pressed 0xA000.
                const std::uint16_t flags = button_flag(c.button) | (c.pressed ? PTRFLAGS_DOWN : 0);
                return pointer(flags, 0, c.x, c.y);
            } else if constexpr (std::is_same_v<T, command::MouseWheel>) {
                // The signed delta goes out as wheel units; horizontal picks HWHEEL instead of
                // WHEEL.
                return pointer(c.horizontal ? PTRFLAGS_HWHEEL : PTRFLAGS_WHEEL, c.delta, c.x, c.y);
            } else if constexpr (std::is_same_v<T, command::KeyScancode>) {
                // A pressed key carries no flag; only a release sets RELEASE.
                std::uint8_t flags = c.pressed ? 0 : FASTPATH_INPUT_KBDFLAGS_RELEASE;
                if (c.extended) flags |= FASTPATH_INPUT_KBDFLAGS_EXTENDED;
                // Only the low byte of the scancode is sent, so 300 becomes 44.
                return rdp::InputEvent{
                    rdp::KeyboardEvent{flags, static_cast<std::uint8_t>(c.scancode & 0xFF)}};
            } else {
                return std::nullopt;
            }
        },
        command);
}

}  // namespace worker
