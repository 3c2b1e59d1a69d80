#pragma once
// The host's input commands as the RDP fast-path input events the session stage sends.

#include <cstdint>
#include <optional>

#include "rdp/session/session_stage.hpp"
#include "worker_core/command.hpp"

namespace worker {

inline constexpr std::uint8_t FASTPATH_INPUT_KBDFLAGS_RELEASE = 0x01;
inline constexpr std::uint8_t FASTPATH_INPUT_KBDFLAGS_EXTENDED = 0x02;
inline constexpr std::uint16_t PTRFLAGS_WHEEL = 0x0200;
inline constexpr std::uint16_t PTRFLAGS_HWHEEL = 0x0400;
inline constexpr std::uint16_t PTRFLAGS_MOVE = 0x0800;
inline constexpr std::uint16_t PTRFLAGS_BUTTON1 = 0x1000;
inline constexpr std::uint16_t PTRFLAGS_BUTTON2 = 0x2000;
inline constexpr std::uint16_t PTRFLAGS_BUTTON3 = 0x4000;
inline constexpr std::uint16_t PTRFLAGS_DOWN = 0x8000;

// The one event of an input command; nullopt for Connect and Shutdown. A MouseMove's position
// is recorded on the stage by the caller first.
std::optional<rdp::InputEvent> input_event_for(const Command& command);

}  // namespace worker
