#pragma once
// The error value both programs pass up their call chains: a list of texts, the outermost
// context first and the root cause last. Each layer adds its own context as the error passes
// through it; what finally reaches a log line, a frame or a JSON-RPC message is `one_line()`,
// and what a program prints when it ends with an error is `exit_form()`.

#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "errors/expected.hpp"

namespace errors {

class Error {
public:
    // An error with one text and no cause.
    explicit Error(std::string text) { chain_.push_back(std::move(text)); }
    // An error whose texts are given outermost first; an empty list is not an error value.
    static Error from_chain(std::vector<std::string> chain);
    // A library's own error type (the RDP stack's, the JSON reader's) becomes an Error at the
    // edge where it leaves that library, by the one conversion the type gives, `to_error()`.
    // This makes a Result of such a type convert too (see errors/try.hpp).
    template <class G>
    requires requires(const G& g) {
        { g.to_error() } -> std::same_as<Error>;
    }
    explicit Error(const G& g) : Error(g.to_error()) {}

    // The same error under a further, outer context text.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    // All texts, outermost first; never empty.
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    const std::string& outermost() const noexcept { return chain_.front(); }

    // The texts joined by ": ".
    std::string one_line() const;
    // "Error: " and the outermost text, then the causes under "Caused by:" (one cause indented
    // by four spaces, several numbered in five right-aligned columns), ending in "\n".
    std::string exit_form() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error() = default;
    std::vector<std::string> chain_;
};

// What a fallible function returns: its value, or the error.
template <class T>
using Result = tv::expected<T, Error>;

inline tv::unexpected<Error> fail(std::string text) {
    return tv::unexpected(Error(std::move(text)));
}

// The text of an I/O failure as it appears in messages: an operating-system error reads
// "<system message> (os error N)"; errors made by the program or its runtime carry their own
// message (for example "early eof", "write zero").
std::string io_error_text(const std::error_code& ec);
// An I/O failure as it enters an error chain: the one conversion at the I/O edges, an error of
// the text above.
inline Error io_error(const std::error_code& ec) { return Error(io_error_text(ec)); }

// An errno value, as the C runtime and POSIX calls report a failure, as an error code. Its
// category is the generic one, whose texts are the C runtime's own: on Windows the system
// category stands for Windows error codes, where the same number names another error.
// (Windows error codes, from GetLastError, belong in std::system_category().)
std::error_code errno_error(int value) noexcept;

// An error_code category for the I/O failures the programs make themselves, whose text is
// only the message given (no "os error" suffix).
enum class io_errc {
    write_zero = 1,   // "write zero"
    unexpected_eof,   // "early eof"
    invalid_utf8,     // "stream did not contain valid UTF-8"
    frame_too_large,  // "frame too large"
};
const std::error_category& io_category() noexcept;
inline std::error_code make_error_code(io_errc e) noexcept {
    return {static_cast<int>(e), io_category()};
}

}  // namespace errors

template <>
struct std::is_error_code_enum<errors::io_errc> : std::true_type {};
