// Host input commands as fast-path input events, and the pointerFlags the server receives for
// them.

#include <variant>

#include <gtest/gtest.h>

#include "worker_core/input_events.hpp"

using namespace worker;

namespace {

rdp::PointerEvent pointer_of(const Command& c) {
    auto e = input_event_for(c);
    EXPECT_TRUE(e.has_value());
    return std::get<rdp::PointerEvent>(*e);
}

rdp::KeyboardEvent key_of(const Command& c) {
    auto e = input_event_for(c);
    EXPECT_TRUE(e.has_value());
    return std::get<rdp::KeyboardEvent>(*e);
}

}  // namespace

TEST(InputEvents, PointerCommands) {
    struct Case {
        Command command;
        std::uint16_t flags;
        std::int16_t units;
        std::uint16_t x, y;
    };
    const Case cases[] = {
        {command::MouseMove{10, 20}, 0x0800, 0, 10, 20},
        {command::MouseButton{MouseButton::Left, true, 1, 2}, 0x9000, 0, 1, 2},
        {command::MouseButton{MouseButton::Left, false, 1, 2}, 0x1000, 0, 1, 2},
        {command::MouseButton{MouseButton::Right, true, 5, 6}, 0xA000, 0, 5, 6},
        {command::MouseButton{MouseButton::Right, false, 5, 6}, 0x2000, 0, 5, 6},
        {command::MouseButton{MouseButton::Middle, true, 0, 0}, 0xC000, 0, 0, 0},
        {command::MouseButton{MouseButton::Middle, false, 0, 0}, 0x4000, 0, 0, 0},
        {command::MouseWheel{-120, false, 7, 8}, 0x0200, -120, 7, 8},
        {command::MouseWheel{120, true, 7, 8}, 0x0400, 120, 7, 8},
        {command::MouseWheel{-32768, false, 0, 0}, 0x0200, -32768, 0, 0},
    };
    for (const auto& c : cases) {
        auto e = pointer_of(c.command);
        EXPECT_EQ(e.flags, c.flags);
        EXPECT_EQ(e.wheel_units, c.units);
        EXPECT_EQ(e.x, c.x);
        EXPECT_EQ(e.y, c.y);
    }
}

TEST(InputEvents, WheelRotationIsSentInNineBits) {
    struct Case {
        std::int16_t delta;
        bool horizontal;
        std::uint16_t pointer_flags;
    };
    const Case cases[] = {
        {120, false, 0x0278},  {-120, false, 0x0388},   {-120, true, 0x0588},
        {1, false, 0x0201},    {-1, false, 0x03FF},     {0, false, 0x0200},
        {-256, false, 0x0300}, {256, false, 0x0200},    {300, false, 0x022C},
        {-300, false, 0x03D4}, {-32768, false, 0x0300}, {-32768, true, 0x0500},
    };
    for (const auto& c : cases) {
        auto e = pointer_of(command::MouseWheel{c.delta, c.horizontal, 0, 0});
        EXPECT_EQ(rdp::pointer_flags(e), c.pointer_flags)
            << c.delta << (c.horizontal ? " h" : " v");
    }
    EXPECT_EQ(rdp::pointer_flags(pointer_of(command::MouseMove{1, 1})), 0x0800);
}

TEST(InputEvents, KeyScancode) {
    struct Case {
        std::uint16_t scancode;
        bool extended, pressed;
        std::uint8_t flags, code;
    };
    const Case cases[] = {
        {0x1E, false, true, 0x00, 0x1E},      {0x1E, false, false, 0x01, 0x1E},
        {0x1D, true, true, 0x02, 0x1D},       {0x11D, true, false, 0x03, 0x1D},
        {300, false, true, 0x00, 300 & 0xFF},
    };
    for (const auto& c : cases) {
        auto e = key_of(command::KeyScancode{c.scancode, c.extended, c.pressed});
        EXPECT_EQ(e.flags, c.flags) << c.scancode;
        EXPECT_EQ(e.code, c.code) << c.scancode;
    }
}

TEST(InputEvents, ConnectAndShutdownAreNoInput) {
    EXPECT_FALSE(input_event_for(command::Shutdown{}).has_value());
    EXPECT_FALSE(input_event_for(command::Connect{}).has_value());
}
