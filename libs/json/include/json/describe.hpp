#pragma once
// The descriptions that typed readers put into their failure texts. None of them carries a
// position: a reader adds " at line L column C" where its caller's rules say so (see
// Reader::error and friends in json/reader.hpp).
//
//   invalid_type(found, wanted)   "invalid type: <found>, expected <wanted>"
//   invalid_value(found, wanted)  "invalid value: <found>, expected <wanted>"
//   invalid_length(n, wanted)     "invalid length <n>, expected <wanted>"
//   missing_field(name)           "missing field `<name>`"
//   duplicate_field(name)         "duplicate field `<name>`"
//   unknown_variant(name, names)  "unknown variant `<name>`, expected one of `A`, `B`, `C`"
//
// "found" forms, by kind: "null"; "boolean `true`"; "integer `-5`"; "floating point `2.5`"
// (format_double's form); `string "abc"` (the quoted form below); "sequence"; "map".

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

class Node;
struct Number;

// Fixed texts of the syntax failures, for callers that raise or compare them.
namespace syntax {
inline constexpr std::string_view EOF_WHILE_PARSING_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_WHILE_PARSING_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_WHILE_PARSING_STRING = "EOF while parsing a string";
inline constexpr std::string_view EOF_WHILE_PARSING_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_UNICODE_CODE_POINT = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_A_STRING = "key must be a string";
inline constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view RECURSION_LIMIT_EXCEEDED = "recursion limit exceeded";
}  // namespace syntax

// The text in double quotes: `"` and `\` get a backslash; tab, carriage return, line feed and
// the zero character are written \t \r \n \0; other control characters and characters that
// do not print (format characters such as U+200B or U+FEFF, separators other than the space,
// private-use characters, noncharacters) as \u{...} with the code point in lowercase hex
// without leading zeros; everything else unchanged. A byte that is not well-formed UTF-8
// (never the case for strings the reader produced) is written \u{fffd}.
std::string quoted(std::string_view text);

// The "found" forms.
std::string found(const Value& v);
std::string found(const Node& n);
std::string found(const Number& n);
std::string found_integer(std::uint64_t n);
std::string found_integer(std::int64_t n);
std::string found_float(double d);
std::string found_string(std::string_view s);  // string "..."
inline constexpr std::string_view FOUND_NULL = "null";
inline constexpr std::string_view FOUND_SEQUENCE = "sequence";
inline constexpr std::string_view FOUND_MAP = "map";
// The kind alone, for values that must not appear in a text (a password): "integer",
// "floating point", "boolean"; other kinds as `found`, since their form shows no content
// except a string's, which gets `string` alone too.
std::string found_kind_only(const Node& n);

std::string invalid_type(std::string_view found, std::string_view wanted);
std::string invalid_value(std::string_view found, std::string_view wanted);
std::string invalid_length(std::size_t n, std::string_view wanted);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// With no names "there are no variants", with one "expected `A`", with two
// "expected `A` or `B`", otherwise "expected one of `A`, `B`, ...".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);
// "1 element in sequence", "N elements in sequence": the wanted part of the too-many-elements
// failure of a fixed-length sequence.
std::string elements_in_sequence(std::size_t n);

}  // namespace json
