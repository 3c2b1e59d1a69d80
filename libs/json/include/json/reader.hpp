#pragma once
// The JSON reader: a cursor over one text, with the failure descriptions and positions that
// both programs' line readers report, and the pieces their typed readers are built from.
//
// Grammar: RFC 8259; white space between tokens is space, tab, line feed and carriage return.
// Strings must be well-formed UTF-8 and hold no raw control character. Arrays and objects
// nest at most 127 levels: the bracket or brace that would open level 128 fails with
// "recursion limit exceeded" (the outermost aggregate is level 1).
//
// Positions. A failure's text is its description and, when it has a position,
// " at line L column C". C counts bytes, never characters. Two rules place it, as the
// callers' specifications phrase them:
//   error(d)       - C is the number of bytes consumed so far (the failure concerns what was
//                    just read: "invalid type: integer `5`, ..." after the 5).
//   peek_error(d)  - C is the place, counted from 1, of the next byte, which caused the
//                    failure; the length of the text when the text has ended.
// Syntax failures are placed by the reader itself; a typed reader places its own failures
// with error()/peek_error()/close_and_error().
//
// Numbers. An integer (no fraction, no exponent) that fits is a u64 when not negative and an
// i64 when negative; every other number, -0 included, is a double. A number whose magnitude
// is too large for a double fails with "number out of range"; one too small becomes 0.0 or
// -0.0. Conversion to double is correctly rounded.
//
// Strings without escapes are read as views into the input (`Str` borrows, no allocation);
// strings with escapes as decoded copies. The input must outlive every borrowed Str.
//
// Building a typed reader. The pieces mirror the grammar; a reader of a record in object
// or array form (the bridge's `parse_request`, for one) goes like this:
//
//     json::Reader r(text);
//     auto c = r.peek_non_ws();                      // the first byte, not consumed
//     if (!c) return fail(r.peek_error(json::syntax::EOF_WHILE_PARSING_VALUE));
//     if (*c == '{') {
//         TRY(r.enter());                            // counts level 1, consumes '{'
//         bool first = true;
//         for (;;) {
//             auto key = r.next_key(first);          // a name, or nullopt at '}'
//             if (!key) return fail(key.error());
//             if (!*key) break;
//             std::string_view name = (*key)->view();
//             if (name == "id") {
//                 if (seen_id)                       // as soon as the name is read:
//                     return fail(r.close_and_error('}', json::duplicate_field("id")));
//                 seen_id = true;
//                 TRY(r.expect_colon());
//                 auto v = r.read_value();           // nested levels count from here
//                 ...
//             } else if (name == "method") {
//                 TRY(r.expect_colon());
//                 auto s = r.read_string_expecting("a string");   // placed invalid-type
//                 ...
//             } else {
//                 TRY(r.expect_colon());
//                 TRY(r.skip_ignored_value());       // no depth limit, see below
//             }
//         }
//         r.leave();
//         if (!have_jsonrpc)                         // position includes the '}'
//             return fail(r.close_and_error('}', json::missing_field("jsonrpc")));
//         TRY(r.end_object());                       // consumes '}'
//     } else if (*c == '[') {
//         TRY(r.enter());
//         bool first = true;
//         auto more = r.has_next_element(first);     // before each element
//         if (!more) return fail(more.error());
//         if (!*more) return fail(r.close_and_error(']', json::invalid_length(0, "...")));
//         ...                                        // read the element
//         r.leave();
//         TRY(r.end_array());  // after the last wanted element: "trailing characters" if
//                              // another element follows, "trailing comma" for ",]"
//     } else {
//         return fail(r.invalid_type_here("struct Request"));  // reads a scalar whole
//     }
//     TRY(r.end());                                  // "trailing characters"
//
// Skipping. read_value/read_node/skip_value apply every rule above. skip_ignored_value is the
// lenient form for the values of ignored members: it has no depth limit, it only checks the
// form of numbers (so no "number out of range"), it does not pair surrogate escapes, and three
// texts read differently: ",]" gives "expected value", ",}" gives "key must be a string", and
// an end of text right after a comma inside an object gives "EOF while parsing an object".
// A text that ends inside a number ("-", "1.", "1e") gives "invalid number" there, while the
// strict reader gives "EOF while parsing a value".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.hpp"
#include "json/describe.hpp"
#include "json/value.hpp"

namespace json {

// A failure of the reader or of a typed reader built on it.
class ReadError {
public:
    // A failure without position (line 0).
    explicit ReadError(std::string description) : description_(std::move(description)) {}
    ReadError(std::string description, std::size_t line, std::size_t column)
        : description_(std::move(description)), line_(line), column_(column) {}

    const std::string& description() const noexcept { return description_; }
    bool has_position() const noexcept { return line_ != 0; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    // The description, then " at line L column C" when the failure has a position.
    std::string text() const;
    // The failure as it leaves the reader: an error of that one text.
    errors::Error to_error() const { return errors::Error(text()); }

    friend bool operator==(const ReadError&, const ReadError&) = default;

private:
    std::string description_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

template <class T>
using ReadResult = tv::expected<T, ReadError>;

// A string as read: a view into the input when it had no escape, a decoded copy otherwise.
class Str {
public:
    Str() = default;
    static Str borrowed(std::string_view s) { return Str(s); }
    static Str owned(std::string s) { return Str(std::move(s)); }

    std::string_view view() const noexcept {
        if (auto* s = std::get_if<std::string>(&v_)) return *s;
        return std::get<std::string_view>(v_);
    }
    bool is_borrowed() const noexcept { return v_.index() == 0; }
    std::string to_string() const { return std::string(view()); }
    // The text as an owned string, moving a decoded copy out instead of copying it.
    std::string into_string() && {
        if (auto* s = std::get_if<std::string>(&v_)) return std::move(*s);
        return std::string(std::get<std::string_view>(v_));
    }

    friend bool operator==(const Str& a, const Str& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Str& a, std::string_view b) noexcept { return a.view() == b; }

private:
    explicit Str(std::string_view s) : v_(s) {}
    explicit Str(std::string s) : v_(std::move(s)) {}
    std::variant<std::string_view, std::string> v_;
};

// A number as read, in one of its three forms.
struct Number {
    std::variant<std::uint64_t, std::int64_t, double> v;
    Value to_value() const;
    friend bool operator==(const Number&, const Number&) = default;
};

// A value read with its strings borrowed from the input where they had no escape. Unlike
// Value, an object keeps every member in the order of the text, repeated names included: a
// typed reader decides what a repeated name means.
class Node {
public:
    using Array = std::vector<Node>;
    using Member = std::pair<Str, Node>;
    using Object = std::vector<Member>;

    Node() = default;
    Node(std::nullptr_t) {}
    explicit Node(bool b) : v_(b) {}
    explicit Node(Number n);
    explicit Node(Str s) : v_(std::move(s)) {}
    explicit Node(Array a) : v_(std::move(a)) {}
    explicit Node(Object o) : v_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
    const std::uint64_t* as_u64() const noexcept { return std::get_if<std::uint64_t>(&v_); }
    const std::int64_t* as_i64() const noexcept { return std::get_if<std::int64_t>(&v_); }
    const double* as_double() const noexcept { return std::get_if<double>(&v_); }
    const Str* as_string() const noexcept { return std::get_if<Str>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
    Array* as_array() noexcept { return std::get_if<Array>(&v_); }
    Object* as_object() noexcept { return std::get_if<Object>(&v_); }

    // An owned Value; repeated member names keep the last occurrence.
    Value to_value() const;

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, Str, Array, Object> v_;
};

class Reader {
public:
    // How many levels may be open at once; opening one more fails.
    static constexpr int MAX_DEPTH = 127;

    explicit Reader(std::string_view text) noexcept : p_(text.data()), len_(text.size()) {}
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept
        : p_(reinterpret_cast<const char*>(bytes.data())), len_(bytes.size()) {}

    std::string_view input() const noexcept { return {p_, len_}; }
    // Bytes consumed so far.
    std::size_t offset() const noexcept { return i_; }
    bool at_end() const noexcept { return i_ == len_; }

    // Skips white space; the next byte, not consumed, or nullopt at the end of the text.
    std::optional<char> peek_non_ws() noexcept {
        while (i_ < len_) {
            char c = p_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return std::nullopt;
    }
    // Consumes one byte; only after peek_non_ws gave one.
    void advance() noexcept { ++i_; }

    // Failures placed by the rules in the header comment.
    ReadError error(std::string_view description) const;
    ReadError peek_error(std::string_view description) const;
    // A failure at a byte offset of the caller's choice (bytes before the position).
    ReadError error_at(std::size_t consumed, std::string_view description) const;
    // `e` with the position of error() when it has none yet.
    ReadError fix_position(ReadError e) const;
    // For a failure found inside an object or array but not by a syntax rule (a repeated or
    // missing member, too few elements): skips white space, consumes `closer` ('}' or ']')
    // when it stands there, and places the failure after that.
    ReadError close_and_error(char closer, std::string_view description);

    // Nesting. enter() expects '[' or '{' next (after peek_non_ws), counts a level and
    // consumes it; it fails with "recursion limit exceeded" at that byte when 127 levels are
    // already open. leave() closes the level again; call it before end_array/end_object.
    ReadResult<void> enter();
    void leave() noexcept { --depth_; }
    int depth() const noexcept { return depth_; }

    // Whole values. Each skips leading white space and reads one value; "EOF while parsing a
    // value" when none is left, "expected value" when the next byte starts none.
    ReadResult<Value> read_value();
    ReadResult<Node> read_node();
    // The same checks as read_node, without building anything.
    ReadResult<void> skip_value();
    // The lenient skip for ignored members' values (see the header comment).
    ReadResult<void> skip_ignored_value();

    // Tokens: expect the next byte (after peek_non_ws) to be '"', respectively '-' or a digit.
    ReadResult<Str> read_string();
    ReadResult<Number> read_number();

    // Inside an array, before each element: false at ']' (not consumed); otherwise consumes
    // the separating comma and returns true. `first` starts true and is kept by the reader.
    // Failures: "EOF while parsing a list", "expected `,` or `]`", "trailing comma",
    // "EOF while parsing a value".
    ReadResult<bool> has_next_element(bool& first);
    // Inside an object, before each member: its name, or nullopt at '}' (not consumed).
    // Failures: "EOF while parsing an object", "expected `,` or `}`", "trailing comma",
    // "key must be a string", "EOF while parsing a value" and the string failures.
    ReadResult<std::optional<Str>> next_key(bool& first);
    // The colon after a name: "expected `:`", "EOF while parsing an object".
    ReadResult<void> expect_colon();
    // The closing bracket or brace, consumed. For an array: "trailing comma" for ",]",
    // "trailing characters" for anything else but "]", "EOF while parsing a list"; for an
    // object: "trailing comma" for ",", "trailing characters", "EOF while parsing an object".
    ReadResult<void> end_array();
    ReadResult<void> end_object();
    // After the whole text's value: only white space may follow, else "trailing characters"
    // at the first other byte.
    ReadResult<void> end();

    // Typed pieces.
    // A string value; for any other value the invalid-type failure with `wanted`, placed by
    // invalid_type_here. "EOF while parsing a value" at the end of the text.
    ReadResult<Str> read_string_expecting(std::string_view wanted);
    // The invalid-type failure for the value that comes next, with `wanted`: a null, boolean,
    // number or string is read whole and the failure placed after it (a malformed one gives
    // its syntax failure instead); for an array or object ("sequence", "map") nothing is
    // consumed and the failure is placed before its bracket; "expected value" when the next
    // byte starts no value.
    ReadError invalid_type_here(std::string_view wanted);

private:
    template <class B>
    ReadResult<typename B::type> parse_any(B& b);
    ReadResult<void> parse_ident(std::string_view rest);
    ReadResult<void> skip_plain_run();
    ReadResult<Str> parse_string_body();
    ReadResult<void> parse_escape(std::string& out);
    ReadResult<std::uint32_t> decode_hex_escape();
    ReadResult<void> ignore_string_body();
    ReadResult<void> ignore_number();

    const char* p_;
    std::size_t len_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

// Reads the whole text as one value (nothing but white space may follow it).
ReadResult<Value> parse(std::string_view text);

}  // namespace json
