#pragma once
// UTF-16, the text of Windows (its environment, its command line) and of the protocols that
// carry Unicode (RDP's names and addresses, NTLM's and CredSSP's credentials), to and from the
// UTF-8 that the rest of the programs work in. Each direction comes in the forms its callers
// need: strict for what must be refused when broken (credentials, the environment), lossy for
// what is shown or sent on as best it can be (names, addresses).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wire {

// ---- UTF-16 to UTF-8 ----

// The UTF-8 form of `units`; none when they are not valid UTF-16, that is when a surrogate
// stands without its partner.
std::optional<std::string> utf8_from_utf16(std::u16string_view units);

// The same, except that a lone surrogate becomes U+FFFD.
std::string utf8_from_utf16_lossy(std::u16string_view units);

// The same, except that a lone surrogate is written as the three bytes UTF-8 would give its
// code point, which no UTF-8 check accepts: for text that meets a UTF-8 check of its own
// later, so that it fails there as bytes that are not UTF-8 fail on other systems.
std::string wtf8_from_utf16(std::u16string_view units);

// utf8_from_utf16_lossy over UTF-16LE bytes; a last odd byte is no unit and is ignored. Read
// straight from the bytes, so that a credential leaves no copy behind in between.
std::string utf8_from_utf16le_lossy(std::span<const std::uint8_t> bytes);

#ifdef _WIN32
// wchar_t is a UTF-16 code unit on Windows.
std::optional<std::string> utf8_from_utf16(std::wstring_view units);
std::string wtf8_from_utf16(std::wstring_view units);
#endif

// ---- UTF-8 to UTF-16 ----

// The UTF-16 form of `utf8`, each byte that does not belong to a well-formed character
// becoming one U+FFFD: nothing is dropped silently.
std::u16string utf16_from_utf8_lossy(std::string_view utf8);

// Writes the UTF-16LE form of `utf8` to `out`, which must hold 2 * utf8.size() bytes (no UTF-8
// character is shorter than half its UTF-16 form); returns the number of bytes written, or none
// when `utf8` is not well-formed UTF-8. The caller owns the buffer, so a credential can be
// written straight into memory that wipes itself.
std::optional<std::size_t> write_utf16le(std::string_view utf8,
                                         std::span<std::uint8_t> out) noexcept;

}  // namespace wire
