#pragma once
// Structured logging: events with a level, a target (a module path such as
// "torvanel_rdp_worker::session"), an optional message and fields in the order given; spans that
// wrap a stretch of work and are shown on every event inside them. One process-wide sink writes
// each admitted event as one compact JSON line on standard error.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "errors/error.hpp"

namespace logging {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// A field's value. Texts become JSON strings, integers and booleans JSON numbers and booleans,
// doubles JSON numbers (null when not finite). Anything else is passed as its display text.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double>;

struct Field {
    std::string_view name;
    Value value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string_view n, I v)
        : name(n),
          value(std::is_signed_v<I> ? Value(static_cast<std::int64_t>(v))
                                    : Value(static_cast<std::uint64_t>(v))) {}
    // An error chain is shown in its one-line form.
    Field(std::string_view n, const errors::Error& e) : name(n), value(e.one_line()) {}
};

// A list of directives: "level", "target" or "target=level", separated by commas. An event
// passes when the most specific directive whose target is a prefix of the event's target admits
// its level; with no matching directive it is dropped.
class Filter {
public:
    // Fails with the facility's texts ("invalid filter directive", "error parsing level
    // filter: ..." over its cause, ...).
    static tv::expected<Filter, errors::Error> parse(std::string_view text);
    // Skips directives that do not parse.
    static Filter lenient(std::string_view text);

    bool enabled(Level level, std::string_view target) const;

    // A field named in a span selector ("target[span{field=value}]=level"); without a value
    // the field only has to be present.
    struct FieldMatch {
        std::string name;
        std::optional<std::string> value;
        friend bool operator==(const FieldMatch&, const FieldMatch&) = default;
    };
    struct Directive {
        std::optional<std::string> target;
        std::optional<Level> level;  // nullopt means off
        // A span selector makes the directive apply to every event inside an entered span
        // that has this name (when given), the target as prefix and the listed fields.
        std::optional<std::string> span;
        std::vector<FieldMatch> fields;
        bool has_span_selector = false;
    };

    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;
};

inline constexpr std::string_view ENV_VAR = "TORVANEL_LOG";

// Installs the process-wide sink. `write` receives each complete line (with its "\n") and is
// called once per line; by default the line goes to standard error in a single write.
void install(Filter filter, std::function<void(std::string_view)> write = {});
#ifndef _WIN32
// The writer that `install` uses by default, over any descriptor: each line goes out in one
// write(2) under a process-wide lock; a line that cannot be written is dropped and a notice of
// the failure goes to `notice_fd`.
std::function<void(std::string_view)> fd_writer(int fd, int notice_fd);
#endif
// Removes the sink again (for tests); events are dropped until the next install.
void uninstall();

bool enabled(Level level, std::string_view target);

// Emits one event; `message` empty means the event has no message.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// An entered span: from construction to destruction every event on this thread carries it.
// Spans nest; a span the filter does not admit is not shown.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name,
         std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    bool entered_ = false;
};

}  // namespace logging
