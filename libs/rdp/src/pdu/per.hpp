#pragma once
// The few ASN.1 PER (aligned) and BER forms that MCS (T.125) and GCC (T.124) need.

#include <cstdint>
#include <span>
#include <vector>

#include "rdp/pdu/bytes.hpp"

namespace rdp::pdu::per {

// A PER length determinant: one byte below 0x80, two bytes (high bit set) up to 0x7FFF.
inline void write_length(Writer& w, std::size_t n) {
    if (n < 0x80) {
        w.u8(static_cast<std::uint8_t>(n));
    } else {
        w.u16be(static_cast<std::uint16_t>(0x8000 | n));
    }
}
inline bool read_length(Reader& r, std::size_t& n) {
    std::uint8_t b = 0;
    if (!r.u8(b)) return false;
    if (!(b & 0x80)) {
        n = b;
        return true;
    }
    if (b & 0x40) return false;  // fragmented lengths never occur here
    std::uint8_t lo = 0;
    if (!r.u8(lo)) return false;
    n = (std::size_t(b & 0x3F) << 8) | lo;
    return true;
}

}  // namespace rdp::pdu::per

namespace rdp::pdu::ber {

inline constexpr std::uint8_t TAG_BOOLEAN = 0x01;
inline constexpr std::uint8_t TAG_INTEGER = 0x02;
inline constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
inline constexpr std::uint8_t TAG_ENUMERATED = 0x0A;
inline constexpr std::uint8_t TAG_SEQUENCE = 0x30;

// Lengths are always written in the long two-byte form so that a length can be patched in.
inline std::size_t begin(Writer& w, std::uint8_t tag) {
    w.u8(tag).u8(0x82).u16be(0);
    return w.size();
}
inline std::size_t begin_application(Writer& w, std::uint8_t number) {
    w.u8(0x7F).u8(number).u8(0x82).u16be(0);
    return w.size();
}
inline void end(Writer& w, std::size_t start) {
    w.put_u16be_at(start - 2, static_cast<std::uint16_t>(w.size() - start));
}
inline void write_integer(Writer& w, std::uint32_t v) {
    w.u8(TAG_INTEGER);
    if (v < 0x80) {
        w.u8(1).u8(static_cast<std::uint8_t>(v));
    } else if (v < 0x8000) {
        w.u8(2).u16be(static_cast<std::uint16_t>(v));
    } else if (v < 0x800000) {
        w.u8(3).u8(static_cast<std::uint8_t>(v >> 16)).u16be(static_cast<std::uint16_t>(v));
    } else {
        w.u8(5).u8(0).u32be(v);
    }
}
inline void write_octet_string(Writer& w, std::span<const std::uint8_t> b) {
    w.u8(TAG_OCTET_STRING);
    if (b.size() < 0x80) {
        w.u8(static_cast<std::uint8_t>(b.size()));
    } else {
        w.u8(0x82).u16be(static_cast<std::uint16_t>(b.size()));
    }
    w.bytes(b);
}

inline bool read_length(Reader& r, std::size_t& n) {
    std::uint8_t b = 0;
    if (!r.u8(b)) return false;
    if (!(b & 0x80)) {
        n = b;
        return true;
    }
    const std::size_t count = b & 0x7F;
    if (count == 0 || count > 4) return false;
    n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t x = 0;
        if (!r.u8(x)) return false;
        n = (n << 8) | x;
    }
    return true;
}
// Reads a tag and its length and checks that the contents are all there.
inline bool read_tag(Reader& r, std::uint8_t tag, std::size_t& n) {
    std::uint8_t t = 0;
    if (!r.u8(t) || t != tag) return false;
    return read_length(r, n) && r.has(n);
}
inline bool read_application(Reader& r, std::uint8_t number, std::size_t& n) {
    std::uint8_t a = 0, b = 0;
    if (!r.u8(a) || !r.u8(b) || a != 0x7F || b != number) return false;
    return read_length(r, n) && r.has(n);
}
inline bool read_integer(Reader& r, std::uint32_t& v) {
    std::size_t n = 0;
    if (!read_tag(r, TAG_INTEGER, n) || n == 0 || n > 5) return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = 0;
        r.u8(b);
        x = (x << 8) | b;
    }
    if (x > 0xFFFFFFFFu) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
}
inline bool read_enumerated(Reader& r, std::uint8_t& v) {
    std::size_t n = 0;
    if (!read_tag(r, TAG_ENUMERATED, n) || n != 1) return false;
    return r.u8(v);
}

}  // namespace rdp::pdu::ber
