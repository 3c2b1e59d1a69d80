#pragma once
// The levels of the log, and the filter that decides which events and spans are written: the
// directive language of the TORVANEL_LOG variable ("warn", "target=debug",
// "target[span{field=value}]=trace", separated by commas).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace logging {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// A list of directives: "level", "target" or "target=level", separated by commas. An event
// passes when the most specific directive whose target is a prefix of the event's target admits
// its level; with no matching directive it is dropped.
class Filter {
public:
    // Fails with the facility's texts ("invalid filter directive", "error parsing level
    // filter: ..." over its cause, ...).
    static errors::Result<Filter> parse(std::string_view text);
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

}  // namespace logging
