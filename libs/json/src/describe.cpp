#include "json/describe.hpp"

#include "json/reader.hpp"
#include "json/write.hpp"
#include "wire/utf8.hpp"

namespace json {
namespace {

// Characters that do not print: separators other than the space, format characters,
// private-use characters and noncharacters. Control characters are handled before.
bool is_unprintable(std::uint32_t c) noexcept {
    struct Range {
        std::uint32_t lo, hi;
    };
    // Kept sorted by lower bound and without overlaps: the loop below stops at the first range
    // that starts above c, so a range out of order could be skipped.
    static constexpr Range RANGES[] = {
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
        {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF in every plane
    for (const Range& r : RANGES) {
        if (c < r.lo) return false;
        if (c <= r.hi) return true;
    }
    return false;
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(HEX[(cp >> shift) & 0xF]);
    out.push_back('}');
}

// Gives head, a space and the body in backquotes: ("integer", "42") gives integer `42`.
std::string with_backquotes(std::string_view head, std::string_view body) {
    std::string s(head);
    s += " `";
    s += body;
    s.push_back('`');
    return s;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    auto* b = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) append_hex_escape(out, c);
                    else out.push_back(static_cast<char>(c));
            }
            continue;
        }
        std::size_t len = wire::utf8_sequence_length(text.substr(i));
        if (len == 0) {
            append_hex_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        std::uint32_t cp = wire::utf8_decode(text.substr(i, len));
        // The decoded point is at least 0x80 here, so the first test catches 0x80 through 0x9F.
        if (cp < 0xA0 || is_unprintable(cp)) append_hex_escape(out, cp);  // C1 controls too
        else out.append(text.substr(i, len));
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string found_integer(std::uint64_t n) {
    std::string body;
    write_u64(body, n);
    return with_backquotes("integer", body);
}

std::string found_integer(std::int64_t n) {
    std::string body;
    write_i64(body, n);
    return with_backquotes("integer", body);
}

std::string found_float(double d) { return with_backquotes("floating point", format_double(d)); }

std::string found_string(std::string_view s) { return "string " + quoted(s); }

std::string found(const Number& n) {
    if (auto* u = std::get_if<std::uint64_t>(&n.v)) return found_integer(*u);
    if (auto* i = std::get_if<std::int64_t>(&n.v)) return found_integer(*i);
    return found_float(std::get<double>(n.v));
}

// Gives the same texts as the Node overload; arrays and objects are named by kind only.
std::string found(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return std::string(FOUND_NULL);
        case Kind::boolean: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer: return found_integer(*v.as_u64());
        case Kind::signed_integer: return found_integer(*v.as_i64());
        case Kind::floating: return found_float(*v.as_double());
        case Kind::string: return found_string(*v.as_string());
        case Kind::array: return std::string(FOUND_SEQUENCE);
        case Kind::object: return std::string(FOUND_MAP);
    }
    return {};
}

std::string found(const Node& n) {
    switch (n.kind()) {
        case Kind::null: return std::string(FOUND_NULL);
        case Kind::boolean: return *n.as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer: return found_integer(*n.as_u64());
        case Kind::signed_integer: return found_integer(*n.as_i64());
        case Kind::floating: return found_float(*n.as_double());
        case Kind::string: return found_string(n.as_string()->view());
        case Kind::array: return std::string(FOUND_SEQUENCE);
        case Kind::object: return std::string(FOUND_MAP);
    }
    return {};
}

// Like found, but scalars are named by kind without their value, and both integer kinds read
// "integer"; null, arrays and objects keep found's texts.
std::string found_kind_only(const Node& n) {
    switch (n.kind()) {
        case Kind::boolean: return "boolean";
        case Kind::unsigned_integer:
        case Kind::signed_integer: return "integer";
        case Kind::floating: return "floating point";
        case Kind::string: return "string";
        default: return found(n);
    }
}

// ("integer `5`", "a string") gives: invalid type: integer `5`, expected a string. invalid_value
// has the same shape.
std::string invalid_type(std::string_view found, std::string_view wanted) {
    std::string s = "invalid type: ";
    s += found;
    s += ", expected ";
    s += wanted;
    return s;
}

std::string invalid_value(std::string_view found, std::string_view wanted) {
    std::string s = "invalid value: ";
    s += found;
    s += ", expected ";
    s += wanted;
    return s;
}

std::string invalid_length(std::size_t n, std::string_view wanted) {
    std::string s = "invalid length ";
    write_u64(s, n);
    s += ", expected ";
    s += wanted;
    return s;
}

std::string missing_field(std::string_view name) {
    std::string s = "missing field `";
    s += name;
    s.push_back('`');
    return s;
}

std::string duplicate_field(std::string_view name) {
    std::string s = "duplicate field `";
    s += name;
    s.push_back('`');
    return s;
}

// One name gives expected `a`, two give expected `a` or `b`, and three or more give expected one
// of `a`, `b`, `c`; with none the text ends in there are no variants.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string s = "unknown variant `";
    s += name;
    s += "`, ";
    if (names.empty()) {
        s += "there are no variants";
        return s;
    }
    s += names.size() == 1 ? "expected " : names.size() == 2 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += names.size() == 2 ? " or " : ", ";
        s.push_back('`');
        s += names[i];
        s.push_back('`');
    }
    return s;
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
    return unknown_variant(name, std::span<const std::string_view>(names.begin(), names.size()));
}

// The singular is used only for exactly 1: 1 element in sequence, but 0 elements in sequence.
std::string elements_in_sequence(std::size_t n) {
    std::string s;
    write_u64(s, n);
    s += n == 1 ? " element in sequence" : " elements in sequence";
    return s;
}

}  // namespace json
