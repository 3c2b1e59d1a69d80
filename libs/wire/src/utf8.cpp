/*
 * Checks and repairs whole UTF-8 texts on top of the inline per-character functions.
 * valid_utf8_prefix steps by utf8_sequence_length until a character fails, and is_utf8 compares
 * that prefix with the whole. utf8_lossy walks the lead bytes itself, so that a sequence cut short
 * becomes one replacement.
 */
#include "wire/utf8.hpp"

namespace wire {

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = utf8_sequence_length(bytes.substr(i));
        // The first bad position ends the walk: "ab\xE2\x82" stops at 2.
        if (len == 0) return i;
        i += len;
    }
    return i;
}

bool is_utf8(std::string_view bytes) noexcept { return valid_utf8_prefix(bytes) == bytes.size(); }

bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const detail::Utf8Lead lead = detail::utf8_lead(b);
        if (lead.length == 0) {
            out.append(REPLACEMENT_CHARACTER);
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; the first one that does not is not part of
        // the broken sequence and is read again as the start of the next one.
        std::size_t j = i + 1;
        // Counts the bytes of the sequence taken so far, the lead included.
        std::size_t got = 1;
        while (got < lead.length && j < n) {
            const auto c = static_cast<std::uint8_t>(bytes[j]);
            // Only the first continuation uses the lead's narrower range. In "\xE0\x80" the 0x80
            // is below 0xA0, so the lead alone becomes U+FFFD and 0x80 is read again, becoming
            // another.
            const unsigned char lo = got == 1 ? lead.lo : 0x80;
            const unsigned char hi = got == 1 ? lead.hi : 0xBF;
            if (c < lo || c > hi) break;
            ++j;
            ++got;
        }
        // A complete sequence is copied as it stands; an incomplete one, however many bytes it
        // took, becomes one U+FFFD, so "\xF0\x9F\x98" gives one.
        if (got == lead.length) out.append(bytes.substr(i, j - i));
        else out.append(REPLACEMENT_CHARACTER);
        i = j;
    }
    return out;
}

}  // namespace wire
