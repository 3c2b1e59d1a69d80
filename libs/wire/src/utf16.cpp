/*
 * Converts between UTF-16 and UTF-8 through two templates. to_utf8 reads units through an
 * accessor, so one loop serves char16_t views, wchar_t views and little-endian bytes.
 * each_utf16_unit walks UTF-8 with utf8_sequence_length and hands each unit to a callback, which
 * either appends to a string or writes into the caller's buffer. Each public function chooses a
 * lone-surrogate rule or the lossy flag, and that choice decides whether bad input fails, becomes
 * U+FFFD or is kept.
 */
#include "wire/utf16.hpp"

#include "wire/utf8.hpp"

namespace wire {

namespace {

constexpr bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
constexpr bool is_high(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

enum class Lone { refuse, replace, keep };

// The UTF-8 form of the `n` units that `unit(i)` gives, a pair of surrogates joined into one
// code point; a lone surrogate is handled as `lone` says, and with Lone::refuse the result is
// none.
template <class UnitAt>
std::optional<std::string> to_utf8(std::size_t n, UnitAt unit, Lone lone) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = unit(i);
        // Past the end `next` is 0, which is no low surrogate, so a high surrogate in the last
        // place stays lone.
        const char32_t next = i + 1 < n ? unit(i + 1) : 0;
        if (is_high(c) && is_low(next)) {
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (is_surrogate(c)) {
            if (lone == Lone::refuse) return std::nullopt;
            // With Lone::keep the surrogate reaches append_utf8 unchanged, which writes its
            // three-byte form (D800 gives ED A0 80).
            if (lone == Lone::replace) c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

template <class Unit>
std::optional<std::string> to_utf8(std::basic_string_view<Unit> units, Lone lone) {
    return to_utf8(
        units.size(), [&](std::size_t i) -> char32_t { return static_cast<char16_t>(units[i]); },
        lone);
}

// Calls `put` with every UTF-16 unit of `utf8`; a byte that belongs to no well-formed
// character gives U+FFFD when `lossy`, and otherwise ends the walk with false.
template <class Put>
bool each_utf16_unit(std::string_view utf8, bool lossy, Put put) {
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t len = utf8_sequence_length(utf8.substr(i));
        // c starts as U+FFFD, so in lossy mode a bad byte falls through to the single put below;
        // the walk then steps one byte, so each bad byte gives its own U+FFFD.
        char32_t c = 0xFFFD;
        if (len == 0) {
            if (!lossy) return false;
            ++i;
        } else {
            c = utf8_decode(utf8.substr(i, len));
            i += len;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            put(static_cast<char16_t>(0xD800 | (c >> 10)));
            put(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            put(static_cast<char16_t>(c));
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> utf8_from_utf16(std::u16string_view units) {
    return to_utf8(units, Lone::refuse);
}
std::string utf8_from_utf16_lossy(std::u16string_view units) {
    // Only Lone::refuse yields none, so the dereference here and in the other lossy and keep forms
    // always has a value.
    return *to_utf8(units, Lone::replace);
}
std::string wtf8_from_utf16(std::u16string_view units) { return *to_utf8(units, Lone::keep); }

std::string utf8_from_utf16le_lossy(std::span<const std::uint8_t> bytes) {
    return *to_utf8(
        bytes.size() / 2,
        [&](std::size_t i) -> char32_t { return bytes[2 * i] | char32_t(bytes[2 * i + 1]) << 8; },
        Lone::replace);
}

#ifdef _WIN32
std::optional<std::string> utf8_from_utf16(std::wstring_view units) {
    return to_utf8(units, Lone::refuse);
}
std::string wtf8_from_utf16(std::wstring_view units) { return *to_utf8(units, Lone::keep); }
#endif

std::u16string utf16_from_utf8_lossy(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    each_utf16_unit(utf8, true, [&](char16_t u) { out.push_back(u); });
    return out;
}

std::optional<std::size_t> write_utf16le(std::string_view utf8,
                                         std::span<std::uint8_t> out) noexcept {
    std::size_t n = 0;
    // Each unit takes two bytes: characters of 1, 2 or 3 bytes give one unit, characters of 4
    // bytes give two, so n never passes 2 * utf8.size(). Bytes written before a refusal stay in
    // `out`.
    const bool ok = each_utf16_unit(utf8, false, [&](char16_t u) {
        out[n++] = static_cast<std::uint8_t>(u);
        out[n++] = static_cast<std::uint8_t>(u >> 8);
    });
    if (!ok) return std::nullopt;
    return n;
}

}  // namespace wire
