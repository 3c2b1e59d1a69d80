#pragma once
// The host's commands: one JSON value per line on standard input, read into a `Command`.
//
// A command is an object whose member "type" (anywhere among its members) names the variant,
// or an array whose first element names the variant and whose further elements are the
// variant's members in declared order. Variant names and member names are compared as exact
// bytes after JSON escapes are decoded. The reader checks form and type only; what the values
// mean is up to the session driver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "wire/secret.hpp"
#include "errors/error.hpp"
#include "json/reader.hpp"

namespace worker {

// Read as "Left", "Right" or "Middle", or as an object with that one member name whose value
// is null or {}.
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

namespace command {

struct Connect {
    Connect() = default;
    Connect(std::uint8_t protocol_version, std::string host, std::uint16_t port,
            std::string username, wire::SecretText password, std::optional<std::string> domain,
            std::uint16_t width, std::uint16_t height, bool enable_credssp)
        : protocol_version(protocol_version),
          host(std::move(host)),
          port(port),
          username(std::move(username)),
          password(std::move(password)),
          domain(std::move(domain)),
          width(width),
          height(height),
          enable_credssp(enable_credssp) {}
    // A copy is a copy of the password too, in secret bytes of its own; the worker never makes
    // one (it lends the one command it reads), tables of expected commands do.
    Connect(const Connect& o)
        : Connect(o.protocol_version, o.host, o.port, o.username, o.password.clone(), o.domain,
                  o.width, o.height, o.enable_credssp) {}
    Connect& operator=(const Connect& o) {
        if (this != &o) *this = Connect(o);
        return *this;
    }
    Connect(Connect&&) noexcept = default;
    Connect& operator=(Connect&&) noexcept = default;

    std::uint8_t protocol_version = 0;  // any value; the driver accepts only 1
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    wire::SecretText password;          // never part of a failure text
    std::optional<std::string> domain;  // absent or null: no domain; "" stays an empty domain
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool enable_credssp = false;
    friend bool operator==(const Connect&, const Connect&) = default;
};

struct MouseMove {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};

struct MouseButton {
    worker::MouseButton button = worker::MouseButton::Left;
    bool pressed = false;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

struct MouseWheel {
    std::int16_t delta = 0;
    bool horizontal = false;  // absent: false
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};

struct KeyScancode {
    std::uint16_t scancode = 0;
    bool extended = false;
    bool pressed = false;
    friend bool operator==(const KeyScancode&, const KeyScancode&) = default;
};

struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

}  // namespace command

// The variants in their fixed order; index() is the variant's number (Connect 0 ... Shutdown 5).
using Command = std::variant<command::Connect, command::MouseMove, command::MouseButton,
                             command::MouseWheel, command::KeyScancode, command::Shutdown>;

// Reads one command value from `r` (the step before the check for trailing characters).
// Phase 1 reads the whole value and finds the variant; phase 2 converts the variant's
// members, so a syntax failure anywhere in the value comes before any member is checked,
// except that a bad variant name fails as soon as it has been read.
// Failures of phase 1 carry a position ("... at line 1 column N"): the syntax failures,
// "recursion limit exceeded", the invalid-type failure for a value that is no object or array
// ("expected internally tagged enum Command") and for a variant name that is no string
// ("expected variant identifier"), "unknown variant `X`, expected one of ...",
// "duplicate field `type`" and "missing field `type`". Failures of phase 2 carry none:
// "missing field `m`", "duplicate field `m`", "invalid type: ...", "invalid value: ...",
// "unknown variant `X`, expected one of `Left`, `Right`, `Middle`" and the invalid-length
// failures of the array form.
tv::expected<Command, json::ReadError> deserialize_command(json::Reader& r);

// One trimmed line (it may be empty) into a Command; the failure carries one text, the
// failures of deserialize_command or "trailing characters at line 1 column N" when anything
// but white space follows the command. Keeps no state between calls.
errors::Result<Command> parse_command(std::string_view line);

}  // namespace worker
