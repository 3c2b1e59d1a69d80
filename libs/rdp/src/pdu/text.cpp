/*
 * Converts between UTF-8 and UTF-16 code units, replacing each malformed piece of input with
 * U+FFFD instead of failing. utf8_to_utf16 classifies a lead byte, gathers the continuation bits,
 * and rejects overlong forms, surrogates and values above U+10FFFF. It writes code points above
 * U+FFFF as surrogate pairs. utf16_to_utf8 joins valid surrogate pairs, replaces lone surrogates,
 * and encodes each code point in one to four bytes.
 */
#include "text.hpp"

namespace rdp::pdu::text {

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    // Each input byte yields at most one code unit, because a four-byte sequence yields two, so
    // this reserve is never exceeded.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6) {
            len = 2;
        } else if ((c >> 4) == 0xE) {
            len = 3;
        } else if ((c >> 3) == 0x1E) {
            len = 4;
        } else {
            // A stray continuation byte or a lead byte of 0xF8 and above is invalid on its own.
            len = 0;
        }
        if (len >= 2) {
            // A sequence cut off by the end of the input becomes a single U+FFFD, and decoding
            // moves on by one byte.
            if (i + len > s.size()) {
                len = 0;
            } else {
                // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
                // 0x07 for four.
                cp = c & (0xFF >> (len + 1));
                for (std::size_t k = 1; k < len; ++k) {
                    const unsigned char n = static_cast<unsigned char>(s[i + k]);
                    if ((n >> 6) != 0x2) {
                        // Only the lead byte is replaced. The byte that broke the sequence is
                        // decoded again as a possible lead on the next pass.
                        len = 0;
                        break;
                    }
                    cp = (cp << 6) | (n & 0x3F);
                }
                if (len && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                            (cp >= 0xD800 && cp <= 0xDFFF)))
                    len = 0;
            }
        }
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        // For example, U+1F600 gives 0xF600 after the subtraction, which becomes 0xD800 | 0x3D =
        // 0xD83D and 0xDC00 | 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            // A high surrogate followed by a low one combines into one code point, and both units
            // are consumed.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without a valid partner becomes U+FFFD, which encodes as three bytes.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace rdp::pdu::text
