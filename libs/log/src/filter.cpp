#include "log/filter.hpp"

#include <algorithm>

#include "detail/directive_match.hpp"
#include "errors/try.hpp"

namespace logging {

using detail::level_admits;
using detail::target_matches;

namespace {

constexpr std::string_view LEVEL_ERROR_TEXT =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// What a level word means in a directive: not a level at all, off, or a level.
struct LevelWord {
    bool valid = false;
    std::optional<Level> level;  // nullopt: off
};

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

LevelWord parse_level(std::string_view s) {
    struct Name {
        std::string_view word;
        std::string_view digit;
        std::optional<Level> level;
    };
    static constexpr Name names[] = {
        {"off", "0", std::nullopt}, {"error", "1", Level::error}, {"warn", "2", Level::warn},
        {"info", "3", Level::info}, {"debug", "4", Level::debug}, {"trace", "5", Level::trace},
    };
    for (const auto& n : names) {
        if (s == n.digit || iequals(s, n.word)) return {true, n.level};
    }
    return {};
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

errors::Error directive_error(std::string_view detail = {}) {
    if (detail.empty()) return errors::Error("invalid filter directive");
    return errors::Error("invalid filter directive: " + std::string(detail));
}

errors::Error level_error() {
    return errors::Error::from_chain(
        {std::string(LEVEL_ERROR_TEXT), std::string(LEVEL_ERROR_TEXT)});
}

errors::Error field_error(std::string cause) {
    return errors::Error::from_chain({"invalid field filter: " + cause, cause});
}

// Splits at the commas that are not inside a span selector, so that "a[{x,y}]=debug,warn" is
// two directives.
std::vector<std::string_view> split_directives(std::string_view text) {
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ',' && depth == 0)) {
            auto part = trim(text.substr(start, i - start));
            if (!part.empty()) out.push_back(part);
            start = i + 1;
        } else if (text[i] == '[' || text[i] == '{') {
            ++depth;
        } else if ((text[i] == ']' || text[i] == '}') && depth > 0) {
            --depth;
        }
    }
    return out;
}

bool valid_target(std::string_view t) {
    for (char c : t) {
        if (is_space(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ',')
            return false;
    }
    return true;
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

errors::Result<std::vector<Filter::FieldMatch>> parse_fields(std::string_view text) {
    std::vector<Filter::FieldMatch> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i != text.size() && text[i] != ',') continue;
        auto item = trim(text.substr(start, i - start));
        start = i + 1;
        if (item.empty()) continue;
        Filter::FieldMatch m;
        auto eq = item.find('=');
        auto name = trim(item.substr(0, eq));
        if (name.empty()) return tv::unexpected(field_error("missing field name"));
        if (!word_char(name.front()) ||
            !std::all_of(name.begin(), name.end(), [](char c) { return word_char(c) || c == '.'; }))
            return tv::unexpected(
                field_error("field name \"" + std::string(name) + "\" is not a valid identifier"));
        m.name = std::string(name);
        if (eq != std::string_view::npos) {
            auto value = trim(item.substr(eq + 1));
            if (value.empty())
                return tv::unexpected(
                    field_error("missing value after '=' for field \"" + m.name + "\""));
            m.value = std::string(value);
        }
        out.push_back(std::move(m));
    }
    return out;
}

errors::Result<Filter::Directive> parse_directive(std::string_view d) {
    Filter::Directive out;
    if (auto lw = parse_level(d); lw.valid) {
        out.level = lw.level;
        return out;
    }
    // The selector is everything before the first '=' outside a span selector.
    std::size_t eq = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        char c = d[i];
        if (c == '[' || c == '{') ++depth;
        else if ((c == ']' || c == '}') && depth > 0) --depth;
        else if (c == '=' && depth == 0) {
            eq = i;
            break;
        }
    }
    if (depth != 0 && eq == std::string_view::npos)
        return tv::unexpected(directive_error("unclosed span selector"));
    std::string_view selector = d.substr(0, eq);
    std::optional<std::string_view> level_text;
    if (eq != std::string_view::npos) {
        level_text = d.substr(eq + 1);
        if (level_text->find('=') != std::string_view::npos)
            return tv::unexpected(directive_error("more than one '=' outside a span selector"));
    }

    std::string_view target = selector;
    if (auto open = selector.find('['); open != std::string_view::npos) {
        target = selector.substr(0, open);
        if (selector.back() != ']')
            return tv::unexpected(directive_error("text after the span selector"));
        auto inner = selector.substr(open + 1, selector.size() - open - 2);
        out.has_span_selector = true;
        auto brace = inner.find('{');
        auto name = inner.substr(0, brace);
        if (name.find_first_of("[]{}") != std::string_view::npos)
            return tv::unexpected(directive_error("malformed span selector"));
        if (!name.empty()) out.span = std::string(name);
        if (brace != std::string_view::npos) {
            auto rest = inner.substr(brace + 1);
            if (rest.empty() || rest.back() != '}')
                return tv::unexpected(directive_error("unclosed field list in span selector"));
            rest.remove_suffix(1);
            if (rest.find_first_of("{}[]") != std::string_view::npos)
                return tv::unexpected(directive_error("malformed field list in span selector"));
            out.fields = TRY(parse_fields(rest));
        }
    } else if (selector.find_first_of("]{}") != std::string_view::npos) {
        return tv::unexpected(directive_error());
    }
    if (!valid_target(target)) return tv::unexpected(directive_error());
    if (target.empty() && !out.has_span_selector)
        return tv::unexpected(directive_error("missing target before '='"));
    if (!target.empty()) out.target = std::string(target);

    if (level_text) {
        auto lw = parse_level(*level_text);
        if (!lw.valid) return tv::unexpected(level_error());
        out.level = lw.level;
    } else {
        out.level = Level::trace;  // a bare target admits every level
    }
    return out;
}

bool same_selector(const Filter::Directive& a, const Filter::Directive& b) {
    return a.target == b.target && a.span == b.span && a.fields == b.fields &&
           a.has_span_selector == b.has_span_selector;
}

}  // namespace

namespace {
// A later directive replaces an earlier one with the same selector.
void add_directive(std::vector<Filter::Directive>& list, Filter::Directive d) {
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Filter::Directive& o) { return same_selector(o, d); });
    if (same != list.end()) list.erase(same);
    list.push_back(std::move(d));
}
}  // namespace

errors::Result<Filter> Filter::parse(std::string_view text) {
    Filter f;
    for (auto part : split_directives(text)) {
        add_directive(f.directives_, TRY(parse_directive(part)));
    }
    return f;
}

Filter Filter::lenient(std::string_view text) {
    Filter f;
    for (auto part : split_directives(text)) {
        if (auto d = parse_directive(part)) add_directive(f.directives_, std::move(*d));
    }
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (d.has_span_selector || !target_matches(d.target, target)) continue;
        // Later directives win over earlier ones of the same specificity.
        if (!best ||
            (d.target ? d.target->size() + 1 : 0) >= (best->target ? best->target->size() + 1 : 0))
            best = &d;
    }
    return best && level_admits(best->level, level);
}

}  // namespace logging
