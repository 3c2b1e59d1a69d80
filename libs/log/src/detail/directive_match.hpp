#pragma once
// What the filter and the sink both ask of a directive: whether it covers a target and whether
// its level admits an event's.

#include <optional>
#include <string>
#include <string_view>

#include "log/filter.hpp"

namespace logging::detail {

// A directive without a target covers every target; one with a target covers the targets it
// is a prefix of.
inline bool target_matches(const std::optional<std::string>& t, std::string_view target) {
    return !t || target.substr(0, t->size()) == *t;
}

// An off directive (no level) admits nothing.
inline bool level_admits(const std::optional<Level>& directive_level, Level level) {
    return directive_level && level >= *directive_level;
}

}  // namespace logging::detail
