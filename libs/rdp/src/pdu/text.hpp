#pragma once
// The texts RDP carries as Unicode: UTF-16LE fields, NUL-terminated or of a fixed size. The
// conversions are libs/wire's lossy ones: a name or an address is sent and shown as best it can
// be, never refused.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rdp/pdu/bytes.hpp"
#include "wire/utf16.hpp"

namespace rdp::pdu::text {

// Appends the UTF-16LE form of `s`, with a terminating NUL when `nul` is set.
inline std::size_t write_utf16(Writer& w, std::string_view s, bool nul) {
    auto u = wire::utf16_from_utf8_lossy(s);
    for (char16_t c : u) w.u16le(static_cast<std::uint16_t>(c));
    if (nul) w.u16le(0);
    return (u.size() + (nul ? 1 : 0)) * 2;
}
// A fixed field of `bytes` bytes holding at most bytes/2 - 1 characters and a NUL.
inline void write_utf16_fixed(Writer& w, std::string_view s, std::size_t bytes) {
    auto u = wire::utf16_from_utf8_lossy(s);
    const std::size_t max = bytes / 2 - 1;
    if (u.size() > max) u.resize(max);
    for (char16_t c : u) w.u16le(static_cast<std::uint16_t>(c));
    w.zeros(bytes - u.size() * 2);
}
// Reads UTF-16LE from `b` up to the first NUL.
inline std::string read_utf16(std::span<const std::uint8_t> b) {
    std::u16string u;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
        if (c == 0) break;
        u.push_back(c);
    }
    return wire::utf8_from_utf16_lossy(u);
}

}  // namespace rdp::pdu::text
