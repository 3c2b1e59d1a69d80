#include "log/log.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

#include "detail/json_text.hpp"

namespace logging {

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

tv::expected<std::vector<Filter::FieldMatch>, errors::Error> parse_fields(std::string_view text) {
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

tv::expected<Filter::Directive, errors::Error> parse_directive(std::string_view d) {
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
            auto fields = parse_fields(rest);
            if (!fields) return tv::unexpected(std::move(fields).error());
            out.fields = std::move(*fields);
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

bool target_matches(const std::optional<std::string>& t, std::string_view target) {
    return !t || target.substr(0, t->size()) == *t;
}

bool level_admits(const std::optional<Level>& directive_level, Level level) {
    return directive_level && level >= *directive_level;
}

std::string_view level_name(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

// ---- the process-wide sink ----

struct Sink {
    Filter filter;
    std::function<void(std::string_view)> write;
    std::uint64_t generation;
};

std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;
std::uint64_t g_generation = 0;

std::shared_ptr<const Sink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

struct SpanEntry {
    std::uint64_t generation;
    std::string json;                 // the span's object: its fields, then "name"
    std::optional<Level> span_level;  // the most permissive level a span directive gives inside
};

thread_local std::vector<SpanEntry> t_spans;

bool admits(const Sink& sink, Level level, std::string_view target) {
    if (sink.filter.enabled(level, target)) return true;
    for (const auto& s : t_spans) {
        if (s.generation == sink.generation && level_admits(s.span_level, level)) return true;
    }
    return false;
}

void append_fields(std::string& out, std::initializer_list<Field> fields, bool first) {
    for (const auto& f : fields) {
        if (!first) out += ',';
        first = false;
        detail::append_json_string(out, f.name);
        out += ':';
        detail::append_json_value(out, f.value);
    }
}

std::string timestamp_now() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

std::function<void(std::string_view)> default_writer() {
#ifdef _WIN32
    return [](std::string_view line) {
        static std::mutex m;
        std::lock_guard lock(m);
        HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
        while (!line.empty()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 30));
            if (!WriteFile(h, line.data(), chunk, &n, nullptr) || n == 0) {
                std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
                std::string notice =
                    "torvanel log: dropped a log line that could not be written: " +
                    errors::io_error_text(ec) + "\n";
                DWORD ignored = 0;
                WriteFile(h, notice.data(), static_cast<DWORD>(notice.size()), &ignored, nullptr);
                return;
            }
            line.remove_prefix(n);
        }
    };
#else
    return fd_writer(2, 2);
#endif
}

}  // namespace

namespace detail {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Texts from the wire may carry bytes that are not UTF-8; each bad sequence becomes
        // U+FFFD so that the line stays valid JSON.
        std::size_t len = utf8_sequence_length(s.substr(i));
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

std::size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out += text;
    // Keep a float recognisable as one: 1.0 stays "1.0", not "1".
    if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_json_value(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) append_json_string(out, x);
            else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) append_double(out, x);
            else out += std::to_string(x);
        },
        v);
}

std::string display_text(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return x;
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) {
                std::string s;
                append_double(s, x);
                return s;
            } else return std::to_string(x);
        },
        v);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        const std::vector<std::string_view>& spans) {
    std::string out;
    out.reserve(128);
    out += "{\"timestamp\":";
    append_json_string(out, timestamp);
    out += ",\"level\":\"";
    out += level_name(level);
    out += "\",\"fields\":{";
    bool first = true;
    if (!message.empty()) {
        out += "\"message\":";
        append_json_string(out, message);
        first = false;
    }
    append_fields(out, fields, first);
    out += "},\"target\":";
    append_json_string(out, target);
    if (!spans.empty()) {
        out += ",\"span\":";
        out += spans.back();
        out += ",\"spans\":[";
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (i) out += ',';
            out += spans[i];
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

}  // namespace detail

// ---- Filter ----

namespace {
// A later directive replaces an earlier one with the same selector.
void add_directive(std::vector<Filter::Directive>& list, Filter::Directive d) {
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Filter::Directive& o) { return same_selector(o, d); });
    if (same != list.end()) list.erase(same);
    list.push_back(std::move(d));
}
}  // namespace

tv::expected<Filter, errors::Error> Filter::parse(std::string_view text) {
    Filter f;
    for (auto part : split_directives(text)) {
        auto d = parse_directive(part);
        if (!d) return tv::unexpected(std::move(d).error());
        add_directive(f.directives_, std::move(*d));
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

// ---- sink ----

#ifndef _WIN32
namespace {
std::mutex g_write_mutex;

std::error_code write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        if (n == 0) return errors::make_error_code(errors::io_errc::write_zero);
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}
}  // namespace

std::function<void(std::string_view)> fd_writer(int fd, int notice_fd) {
    return [fd, notice_fd](std::string_view line) {
        std::lock_guard lock(g_write_mutex);
        if (auto ec = write_all(fd, line)) {
            std::string notice = "torvanel log: dropped a log line that could not be written: " +
                                 errors::io_error_text(ec) + "\n";
            (void)write_all(notice_fd, notice);
        }
    };
}
#endif

void install(Filter filter, std::function<void(std::string_view)> write) {
    if (!write) write = default_writer();
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::make_shared<const Sink>(
        Sink{std::move(filter), std::move(write), ++g_generation});
}

void uninstall() {
    std::lock_guard lock(g_sink_mutex);
    g_sink.reset();
}

bool enabled(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && admits(*sink, level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    auto sink = current_sink();
    if (!sink || !admits(*sink, level, target)) return;
    std::vector<std::string_view> spans;
    for (const auto& s : t_spans) {
        if (s.generation == sink->generation) spans.push_back(s.json);
    }
    sink->write(detail::format_line(timestamp_now(), level, target, message, fields, spans));
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
    auto sink = current_sink();
    if (!sink) return;
    std::optional<Level> span_level;
    for (const auto& d : sink->filter.directives()) {
        if (!d.has_span_selector || !d.level || !target_matches(d.target, target)) continue;
        if (d.span && *d.span != name) continue;
        bool all = std::all_of(d.fields.begin(), d.fields.end(), [&](const Filter::FieldMatch& m) {
            return std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
                return f.name == m.name && (!m.value || detail::display_text(f.value) == *m.value);
            });
        });
        if (!all) continue;
        if (!span_level || *d.level < *span_level) span_level = d.level;
    }
    if (!sink->filter.enabled(level, target) && !level_admits(span_level, level)) return;
    std::string json = "{";
    append_fields(json, fields, true);
    if (fields.size()) json += ',';
    json += "\"name\":";
    detail::append_json_string(json, name);
    json += '}';
    t_spans.push_back(SpanEntry{sink->generation, std::move(json), span_level});
    entered_ = true;
}

Span::~Span() {
    if (entered_ && !t_spans.empty()) t_spans.pop_back();
}

}  // namespace logging
