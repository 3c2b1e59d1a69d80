#include <charconv>
#include <cmath>

#include "detail/json_text.hpp"
#include "wire/utf8.hpp"

namespace logging::detail {

namespace {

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

void append_fields(std::string& out, std::initializer_list<Field> fields, bool first) {
    for (const auto& f : fields) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, f.name);
        out += ':';
        append_json_value(out, f.value);
    }
}

}  // namespace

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
        std::size_t len = wire::utf8_sequence_length(s.substr(i));
        if (len == 0) {
            out += wire::REPLACEMENT_CHARACTER;
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out += '"';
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

std::string span_object(std::string_view name, std::initializer_list<Field> fields) {
    std::string json = "{";
    append_fields(json, fields, true);
    if (fields.size()) json += ',';
    json += "\"name\":";
    append_json_string(json, name);
    json += '}';
    return json;
}

}  // namespace logging::detail
