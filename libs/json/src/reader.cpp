/*
 * Reads JSON text byte by byte with the cursor i_ over p_[0, len_), failing with a ReadError that
 * carries a description and a line and column taken from the cursor. parse_any holds the grammar
 * once for three builders: ValueBuilder makes a Value, NodeBuilder a Node keeping members in input
 * order, and SkipBuilder nothing but the checks. Its nesting goes through enter, which bounds
 * depth_ by MAX_DEPTH, while skip_ignored_value walks any depth with a heap stack. For each
 * aggregate parse_any calls has_next_element or next_key and expect_colon per item, then end_array
 * or end_object; parse adds end after the whole document.
 */
#include "json/reader.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "errors/try.hpp"
#include "wire/utf8.hpp"

namespace json {
namespace {

using tv::unexpected;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// When a correctly rounded conversion reports the value out of range, the number is either
// too large (a failure) or too small (it becomes zero). The decimal exponent of its leading
// non-zero digit tells which.
bool is_too_large(std::string_view num) noexcept {
    std::size_t i = !num.empty() && num[0] == '-' ? 1 : 0;
    // pos counts digits only, across the integer part and the fraction, so first_nonzero is the
    // index of the first non-zero digit among all digits.
    long long int_digits = 0, pos = 0, first_nonzero = -1;
    bool in_fraction = false;
    for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
        if (num[i] == '.') {
            in_fraction = true;
            continue;
        }
        if (!in_fraction) ++int_digits;
        if (first_nonzero < 0 && num[i] != '0') first_nonzero = pos;
        ++pos;
    }
    if (first_nonzero < 0) return false;
    // exp10 is the power of ten of the leading non-zero digit, before the exponent part is added.
    // For 0.00012e-400 there is one integer digit and the first non-zero digit is at index 4, so
    // exp10 is 1 - 1 - 4 = -4 and the sum -404 means zero. For 123.4e400 exp10 is 2 and the sum
    // 402 means too large.
    long long exp10 = int_digits - 1 - first_nonzero;
    long long written = 0;
    bool negative = false;
    if (i < num.size()) {
        ++i;
        if (i < num.size() && (num[i] == '+' || num[i] == '-')) negative = num[i++] == '-';
        // Accumulation stops once written reaches 1e9, so a long exponent cannot overflow the long
        // long.
        for (; i < num.size(); ++i)
            if (written < 1'000'000'000) written = written * 10 + (num[i] - '0');
    }
    // Called only after an out-of-range report, where the value lies far above 1 or far below it,
    // so the sign of the leading digit's decimal power separates the two.
    return exp10 + (negative ? -written : written) > 0;
}

// Builds a Value: strings become std::string and objects become the Object map.
struct ValueBuilder {
    using type = Value;
    using array_type = Array;
    using object_type = Object;
    static Value null() { return Value(); }
    static Value boolean(bool b) { return Value(b); }
    static Value number(const Number& n) { return n.to_value(); }
    static Value string(Str&& s) { return Value(std::move(s).into_string()); }
    static void push(Array& a, Value&& v) { a.push_back(std::move(v)); }
    static Value finish(Array&& a) { return Value(std::move(a)); }
    // The last of repeated names wins.
    static void insert(Object& o, Str&& k, Value&& v) {
        o.insert_or_assign(std::move(k).into_string(), std::move(v));
    }
    static Value finish(Object&& o) { return Value(std::move(o)); }
};

// Builds a Node: strings stay as the Str the reader gave, and object members are appended in input
// order, repeated names included.
struct NodeBuilder {
    using type = Node;
    using array_type = Node::Array;
    using object_type = Node::Object;
    static Node null() { return Node(); }
    static Node boolean(bool b) { return Node(b); }
    static Node number(const Number& n) { return Node(n); }
    static Node string(Str&& s) { return Node(std::move(s)); }
    static void push(Node::Array& a, Node&& v) { a.push_back(std::move(v)); }
    static Node finish(Node::Array&& a) { return Node(std::move(a)); }
    static void insert(Node::Object& o, Str&& k, Node&& v) {
        o.emplace_back(std::move(k), std::move(v));
    }
    static Node finish(Node::Object&& o) { return Node(std::move(o)); }
};

// Builds nothing. With it parse_any only checks the grammar, still under enter's depth limit.
struct SkipBuilder {
    struct Nothing {};
    using type = Nothing;
    using array_type = Nothing;
    using object_type = Nothing;
    static Nothing null() { return {}; }
    static Nothing boolean(bool) { return {}; }
    static Nothing number(const Number&) { return {}; }
    static Nothing string(Str&&) { return {}; }
    static void push(Nothing&, Nothing&&) {}
    static Nothing finish(Nothing&&) { return {}; }
    static void insert(Nothing&, Str&&, Nothing&&) {}
};

}  // namespace

std::string ReadError::text() const {
    if (!has_position()) return description_;
    std::string s = description_;
    s += " at line ";
    s += std::to_string(line_);
    s += " column ";
    s += std::to_string(column_);
    return s;
}

Value Number::to_value() const {
    if (auto* u = std::get_if<std::uint64_t>(&v)) return Value(*u);
    if (auto* i = std::get_if<std::int64_t>(&v)) return Value(*i);
    return Value(std::get<double>(v));
}

Node::Node(Number n) {
    if (auto* u = std::get_if<std::uint64_t>(&n.v)) v_ = *u;
    else if (auto* i = std::get_if<std::int64_t>(&n.v)) v_ = *i;
    else v_ = std::get<double>(n.v);
}

Value Node::to_value() const {
    switch (kind()) {
        case Kind::null: return Value();
        case Kind::boolean: return Value(*as_bool());
        case Kind::unsigned_integer: return Value(*as_u64());
        case Kind::signed_integer: return Value(*as_i64());
        case Kind::floating: return Value(*as_double());
        case Kind::string: return Value(as_string()->view());
        case Kind::array: {
            json::Array a;
            a.reserve(as_array()->size());
            for (const Node& n : *as_array()) a.push_back(n.to_value());
            return Value(std::move(a));
        }
        case Kind::object: {
            json::Object o;
            // Node keeps repeated names. Inserting them into the Object in order leaves the last
            // value for each name, as ValueBuilder does.
            for (const auto& [k, n] : *as_object()) o.insert_or_assign(k.to_string(), n.to_value());
            return Value(std::move(o));
        }
    }
    return Value();
}

ReadError Reader::error_at(std::size_t consumed, std::string_view description) const {
    // Line and column as a text editor counts them in bytes: the column is the number of
    // bytes since the last line feed before the position.
    std::size_t line = 1, start_of_line = 0;
    // For [1,\n x] with consumed 6 (just past the x), one line feed lies before it, so the line is
    // 2, start_of_line is 4 and the column is 2: x is the second byte of its line.
    for (std::size_t k = 0; k < consumed; ++k) {
        if (p_[k] == '\n') {
            ++line;
            start_of_line = k + 1;
        }
    }
    return ReadError(std::string(description), line, consumed - start_of_line);
}

// Names the byte just before the cursor, the last one consumed.
ReadError Reader::error(std::string_view description) const { return error_at(i_, description); }

// Names the byte at the cursor, not yet consumed, by counting one more. At the end of input it
// uses len_ and so names the last byte.
ReadError Reader::peek_error(std::string_view description) const {
    return error_at(i_ < len_ ? i_ + 1 : len_, description);
}

// Gives an error without a position the position of the last consumed byte; an error that has a
// position is returned unchanged.
ReadError Reader::fix_position(ReadError e) const {
    if (e.has_position()) return e;
    return error(e.description());
}

// Consumes the closer when it is the next non-white byte, so the error names it; otherwise the
// error names the last consumed byte.
ReadError Reader::close_and_error(char closer, std::string_view description) {
    if (peek_non_ws() == closer) advance();
    return error(description);
}

// The limit is tested before the bracket is consumed, so the error names the bracket itself.
// parse_any calls leave once the items of the aggregate are read.
ReadResult<void> Reader::enter() {
    if (depth_ >= MAX_DEPTH) return unexpected(peek_error(syntax::RECURSION_LIMIT_EXCEEDED));
    ++depth_;
    ++i_;
    return {};
}

// Consumes the expected bytes one by one; a mismatch is reported after the wrong byte is consumed,
// so the error names it.
ReadResult<void> Reader::parse_ident(std::string_view rest) {
    for (char want : rest) {
        if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_VALUE));
        if (p_[i_++] != want) return unexpected(error(syntax::EXPECTED_IDENT));
    }
    return {};
}

ReadResult<std::uint32_t> Reader::decode_hex_escape() {
    // With fewer than four bytes left, the cursor jumps to the end and the string is reported as
    // unfinished.
    if (len_ - i_ < 4) {
        i_ = len_;
        return unexpected(error(syntax::EOF_WHILE_PARSING_STRING));
    }
    std::uint32_t n = 0;
    // Each digit is consumed before it is checked, so a bad digit is the one named; "00e9" gives
    // 0xE9.
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(p_[i_++]);
        if (h < 0) return unexpected(error(syntax::INVALID_ESCAPE));
        n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return n;
}

ReadResult<void> Reader::parse_escape(std::string& out) {
    if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_STRING));
    switch (p_[i_++]) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return unexpected(error(syntax::INVALID_ESCAPE));
    }
    const std::uint32_t n = TRY(decode_hex_escape());
    // A trailing surrogate cannot start a character.
    if (n >= 0xDC00 && n <= 0xDFFF) return unexpected(error(syntax::LONE_LEADING_SURROGATE));
    if (n < 0xD800 || n > 0xDBFF) {
        wire::append_utf8(out, n);
        return {};
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char want : {'\\', 'u'}) {
        if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_STRING));
        // Anything other than a backslash and u right after a leading surrogate fails, even
        // another valid escape.
        if (p_[i_++] != want) return unexpected(error(syntax::UNEXPECTED_END_OF_HEX_ESCAPE));
    }
    const std::uint32_t n2 = TRY(decode_hex_escape());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return unexpected(error(syntax::LONE_LEADING_SURROGATE));
    wire::append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
    return {};
}

// Moves past the characters of a string that need no decoding, stopping at a quote, a
// backslash, a control character or the end of the text.
ReadResult<void> Reader::skip_plain_run() {
    auto* b = reinterpret_cast<const unsigned char*>(p_);
    while (i_ < len_) {
        unsigned char c = b[i_];
        if (c < 0x80) {
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
            continue;
        }
        std::size_t n = wire::utf8_sequence_length(std::string_view(p_ + i_, len_ - i_));
        // When wire::utf8_sequence_length gives 0, the bad byte is consumed first, so the error
        // names it.
        if (n == 0) {
            ++i_;
            return unexpected(error(syntax::INVALID_UNICODE_CODE_POINT));
        }
        i_ += n;
    }
    return {};
}

// start marks the beginning of the run not yet copied. With no escape, the result is Str::borrowed
// over the input. After an escape, runs and decoded escapes are gathered in decoded and returned
// as Str::owned.
ReadResult<Str> Reader::parse_string_body() {
    std::size_t start = i_;
    std::string decoded;
    bool escaped = false;
    for (;;) {
        TRY(skip_plain_run());
        if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_STRING));
        char c = p_[i_];
        if (c == '"') {
            std::string_view run(p_ + start, i_ - start);
            ++i_;
            if (!escaped) return Str::borrowed(run);
            decoded.append(run);
            return Str::owned(std::move(decoded));
        }
        if (c == '\\') {
            // The run before the backslash is copied before parse_escape appends the decoded
            // character, which keeps the bytes in order.
            decoded.append(p_ + start, i_ - start);
            escaped = true;
            ++i_;
            TRY(parse_escape(decoded));
            start = i_;
            continue;
        }
        // skip_plain_run stops only at a quote, a backslash, a control byte or the end, so this
        // byte is a control character; it is consumed so the error names it.
        ++i_;
        return unexpected(error(syntax::CONTROL_CHARACTER));
    }
}

// Checks the same string rules as parse_string_body without keeping any text; on success the
// cursor ends just past the closing quote.
ReadResult<void> Reader::ignore_string_body() {
    for (;;) {
        TRY(skip_plain_run());
        if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_STRING));
        char c = p_[i_++];
        if (c == '"') return {};
        if (c != '\\') return unexpected(error(syntax::CONTROL_CHARACTER));
        if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_STRING));
        switch (p_[i_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u': {
                // Only the four hex digits are checked here; surrogates need not pair.
                TRY(decode_hex_escape());
                break;
            }
            default: return unexpected(error(syntax::INVALID_ESCAPE));
        }
    }
}

ReadResult<Str> Reader::read_string() {
    ++i_;  // the opening quote
    return parse_string_body();
}

// Expects the cursor on '-' or a digit, because the first byte is read without a bounds test.
// Digits with no fraction or exponent stay an integer when they fit; otherwise the whole text goes
// to std::from_chars.
ReadResult<Number> Reader::read_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (p_[i_] == '-') {
        negative = true;
        ++i_;
    }
    if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_VALUE));
    char c = p_[i_++];
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (c == '0') {
        // A leading zero may not be followed by another digit: 01 fails, and the error names the
        // second digit.
        if (i_ < len_ && is_digit(p_[i_])) return unexpected(peek_error(syntax::INVALID_NUMBER));
    } else if (is_digit(c)) {
        magnitude = static_cast<std::uint64_t>(c - '0');
        while (i_ < len_ && is_digit(p_[i_])) {
            auto d = static_cast<std::uint64_t>(p_[i_] - '0');
            // Tests magnitude * 10 + d > UINT64_MAX without overflowing. 18446744073709551615
            // still fits, but 18446744073709551616 sets overflow; later digits are only skipped,
            // and the text is read as a double below.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else if (!overflow) magnitude = magnitude * 10 + d;
            ++i_;
        }
    } else {
        return unexpected(error(syntax::INVALID_NUMBER));
    }
    bool is_float = false;
    if (i_ < len_ && p_[i_] == '.') {
        ++i_;
        // A point must be followed by at least one digit, so 1. and 1.x fail.
        if (i_ == len_) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_VALUE));
        if (!is_digit(p_[i_])) return unexpected(peek_error(syntax::INVALID_NUMBER));
        while (i_ < len_ && is_digit(p_[i_])) ++i_;
        is_float = true;
    }
    if (i_ < len_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
        ++i_;
        if (i_ < len_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
        // An exponent needs at least one digit after its optional sign, so 1e and 1e+ fail.
        if (i_ == len_) return unexpected(error(syntax::EOF_WHILE_PARSING_VALUE));
        if (!is_digit(p_[i_++])) return unexpected(error(syntax::INVALID_NUMBER));
        while (i_ < len_ && is_digit(p_[i_])) ++i_;
        is_float = true;
    }
    if (!is_float && !overflow) {
        if (!negative) return Number{magnitude};
        // -0 and integers below the signed range are floating point.
        constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
        // 0 - magnitude wraps in unsigned arithmetic, so magnitude 2^63 (from
        // -9223372036854775808) becomes INT64_MIN. -9223372036854775809 and -0 go on to the double
        // path.
        if (magnitude != 0 && magnitude <= MIN_MAGNITUDE)
            return Number{static_cast<std::int64_t>(0 - magnitude)};
    }
    std::string_view text(p_ + start, i_ - start);
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // std::from_chars leaves d unchanged on this error. A value that is too large fails, while one
    // that is too small becomes zero with its sign kept: 1e-400 reads as 0.0 and -1e-400 as -0.0.
    if (r.ec == std::errc::result_out_of_range) {
        if (is_too_large(text)) return unexpected(error(syntax::NUMBER_OUT_OF_RANGE));
        d = negative ? -0.0 : 0.0;
    }
    return Number{d};
}

// Follows read_number's grammar without building a value and without a range test, so 1e999, which
// read_number rejects, passes here. A lone '-' at the end fails as an invalid number rather than
// as end of input.
ReadResult<void> Reader::ignore_number() {
    if (p_[i_] == '-') ++i_;
    char c = i_ < len_ ? p_[i_++] : '\0';
    if (c == '0') {
        if (i_ < len_ && is_digit(p_[i_])) return unexpected(peek_error(syntax::INVALID_NUMBER));
    } else if (is_digit(c)) {
        while (i_ < len_ && is_digit(p_[i_])) ++i_;
    } else {
        return unexpected(error(syntax::INVALID_NUMBER));
    }
    if (i_ < len_ && p_[i_] == '.') {
        ++i_;
        if (i_ == len_ || !is_digit(p_[i_])) return unexpected(peek_error(syntax::INVALID_NUMBER));
        while (i_ < len_ && is_digit(p_[i_])) ++i_;
    }
    if (i_ < len_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
        ++i_;
        if (i_ < len_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
        char e = i_ < len_ ? p_[i_++] : '\0';
        if (!is_digit(e)) return unexpected(error(syntax::INVALID_NUMBER));
        while (i_ < len_ && is_digit(p_[i_])) ++i_;
    }
    return {};
}

template <class B>
ReadResult<typename B::type> Reader::parse_any(B& b) {
    auto peek = peek_non_ws();
    if (!peek) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_VALUE));
    switch (*peek) {
        case 'n':
            ++i_;
            TRY(parse_ident("ull"));
            return b.null();
        case 't':
            ++i_;
            TRY(parse_ident("rue"));
            return b.boolean(true);
        case 'f':
            ++i_;
            TRY(parse_ident("alse"));
            return b.boolean(false);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            return b.number(TRY(read_number()));
        }
        case '"': {
            return b.string(TRY(read_string()));
        }
        case '[': {
            TRY(enter());
            typename B::array_type a{};
            bool first = true;
            for (;;) {
                // has_next_element consumes the separating comma and leaves the value's first byte
                // for the recursive call.
                if (!TRY(has_next_element(first))) break;
                b.push(a, TRY(parse_any(b)));
            }
            // The loop ends only with ']' next and not yet consumed; end_array consumes it.
            leave();
            TRY(end_array());
            return b.finish(std::move(a));
        }
        case '{': {
            TRY(enter());
            typename B::object_type o{};
            bool first = true;
            for (;;) {
                std::optional<Str> key = TRY(next_key(first));
                if (!key) break;
                TRY(expect_colon());
                // The builder settles repeated names: ValueBuilder keeps the last, and NodeBuilder
                // keeps all.
                b.insert(o, std::move(*key), TRY(parse_any(b)));
            }
            leave();
            TRY(end_object());
            return b.finish(std::move(o));
        }
        default: return unexpected(peek_error(syntax::EXPECTED_VALUE));
    }
}

ReadResult<Value> Reader::read_value() {
    ValueBuilder b;
    return parse_any(b);
}

ReadResult<Node> Reader::read_node() {
    NodeBuilder b;
    return parse_any(b);
}

ReadResult<void> Reader::skip_value() {
    SkipBuilder b;
    TRY(parse_any(b));
    return {};
}

ReadResult<void> Reader::skip_ignored_value() {
    // Iterative, with the open brackets on a heap stack: an ignored value may nest as deep as
    // memory allows.
    std::string stack;
    for (;;) {
        // A value starts here.
        auto peek = peek_non_ws();
        if (!peek) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_VALUE));
        bool opened = false;
        switch (*peek) {
            case 'n':
                ++i_;
                TRY(parse_ident("ull"));
                break;
            case 't':
                ++i_;
                TRY(parse_ident("rue"));
                break;
            case 'f':
                ++i_;
                TRY(parse_ident("alse"));
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': TRY(ignore_number()); break;
            case '"':
                ++i_;
                TRY(ignore_string_body());
                break;
            case '[':
            case '{':
                stack.push_back(*peek);
                ++i_;
                opened = true;
                break;
            default: return unexpected(peek_error(syntax::EXPECTED_VALUE));
        }
        // After a scalar or a closed aggregate: a comma continues the enclosing aggregate, its
        // bracket closes it. Right after an opening bracket: its closing bracket or a value.
        bool accept_comma = !opened;
        if (stack.empty()) return {};
        for (;;) {
            char frame = stack.back();
            auto c = peek_non_ws();
            if (!c) {
                return unexpected(peek_error(frame == '[' ? syntax::EOF_WHILE_PARSING_LIST
                                                          : syntax::EOF_WHILE_PARSING_OBJECT));
            }
            // A comma is taken only after a value, never right after an opening bracket, so [,1]
            // fails at the comma as an expected value.
            if (*c == ',' && accept_comma) {
                ++i_;
                break;
            }
            // A matching closer ends the innermost aggregate, and the enclosing one then
            // continues, so another comma or closer may follow at once.
            if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
                ++i_;
                stack.pop_back();
                if (stack.empty()) return {};
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return unexpected(peek_error(frame == '[' ? syntax::EXPECTED_LIST_COMMA_OR_END
                                                          : syntax::EXPECTED_OBJECT_COMMA_OR_END));
            }
            // Right after an opening bracket, any other byte starts the first item.
            break;
        }
        // Inside an object each item is a key string and a colon before its value. A trailing
        // comma is not singled out: [1,] fails as an expected value, and {"a":1,} fails as a key
        // that must be a string.
        if (stack.back() == '{') {
            auto c = peek_non_ws();
            if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_OBJECT));
            if (*c != '"') return unexpected(peek_error(syntax::KEY_MUST_BE_A_STRING));
            ++i_;
            TRY(ignore_string_body());
            c = peek_non_ws();
            if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_OBJECT));
            if (*c != ':') return unexpected(peek_error(syntax::EXPECTED_COLON));
            ++i_;
        }
    }
}

// first marks the first call for an array, where no comma is needed. Returns false with ']' next
// and unconsumed; after a comma, ']' fails as a trailing comma.
ReadResult<bool> Reader::has_next_element(bool& first) {
    auto c = peek_non_ws();
    if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_LIST));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return unexpected(peek_error(syntax::EXPECTED_LIST_COMMA_OR_END));
    ++i_;
    auto d = peek_non_ws();
    if (!d) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_VALUE));
    if (*d == ']') return unexpected(peek_error(syntax::TRAILING_COMMA));
    return true;
}

// Mirrors has_next_element for objects: '}' next gives an empty optional and is left unconsumed.
// No comma is accepted before the first key, so {,} fails as a key that must be a string.
ReadResult<std::optional<Str>> Reader::next_key(bool& first) {
    auto c = peek_non_ws();
    if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_OBJECT));
    if (*c == '}') return std::optional<Str>();
    std::optional<char> k;
    if (*c == ',' && !first) {
        ++i_;
        k = peek_non_ws();
    } else if (first) {
        first = false;
        k = c;
    } else {
        return unexpected(peek_error(syntax::EXPECTED_OBJECT_COMMA_OR_END));
    }
    if (!k) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_VALUE));
    if (*k == '}') return unexpected(peek_error(syntax::TRAILING_COMMA));
    if (*k != '"') return unexpected(peek_error(syntax::KEY_MUST_BE_A_STRING));
    return std::optional<Str>(TRY(read_string()));
}

ReadResult<void> Reader::expect_colon() {
    auto c = peek_non_ws();
    if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_OBJECT));
    if (*c != ':') return unexpected(peek_error(syntax::EXPECTED_COLON));
    ++i_;
    return {};
}

// In parse_any the element loop ends only at ']'. The other branches apply when end_array is
// reached with elements still pending: a comma and then ']' fails as a trailing comma, and
// anything else fails as trailing characters.
ReadResult<void> Reader::end_array() {
    auto c = peek_non_ws();
    if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_LIST));
    if (*c == ']') {
        ++i_;
        return {};
    }
    if (*c == ',') {
        ++i_;
        if (peek_non_ws() == ']') return unexpected(peek_error(syntax::TRAILING_COMMA));
    }
    return unexpected(peek_error(syntax::TRAILING_CHARACTERS));
}

// A comma here fails as a trailing comma even when more members follow.
ReadResult<void> Reader::end_object() {
    auto c = peek_non_ws();
    if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_OBJECT));
    if (*c == '}') {
        ++i_;
        return {};
    }
    if (*c == ',') return unexpected(peek_error(syntax::TRAILING_COMMA));
    return unexpected(peek_error(syntax::TRAILING_CHARACTERS));
}

ReadResult<void> Reader::end() {
    if (peek_non_ws()) return unexpected(peek_error(syntax::TRAILING_CHARACTERS));
    return {};
}

ReadResult<Str> Reader::read_string_expecting(std::string_view wanted) {
    auto c = peek_non_ws();
    if (!c) return unexpected(peek_error(syntax::EOF_WHILE_PARSING_VALUE));
    if (*c == '"') return read_string();
    return unexpected(invalid_type_here(wanted));
}

// A literal, number or string is read so that its value can be named, and the error then names its
// last byte; a failure while reading it is returned instead. An array or object is not consumed
// and is named by its kind. At the end of input, or at a byte that starts no value, the failure is
// an expected value.
ReadError Reader::invalid_type_here(std::string_view wanted) {
    auto c = peek_non_ws();
    std::string what;
    switch (c.value_or('\0')) {
        case 'n': {
            ++i_;
            if (auto r = parse_ident("ull"); !r) return std::move(r).error();
            what = FOUND_NULL;
            break;
        }
        case 't': {
            ++i_;
            if (auto r = parse_ident("rue"); !r) return std::move(r).error();
            what = "boolean `true`";
            break;
        }
        case 'f': {
            ++i_;
            if (auto r = parse_ident("alse"); !r) return std::move(r).error();
            what = "boolean `false`";
            break;
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            auto n = read_number();
            if (!n) return std::move(n).error();
            what = found(*n);
            break;
        }
        case '"': {
            auto s = read_string();
            if (!s) return std::move(s).error();
            what = found_string(s->view());
            break;
        }
        case '[': what = FOUND_SEQUENCE; break;
        case '{': what = FOUND_MAP; break;
        default: return peek_error(syntax::EXPECTED_VALUE);
    }
    return error(invalid_type(what, wanted));
}

// Reads one value into a Value. White space may follow it; anything else fails as trailing
// characters.
ReadResult<Value> parse(std::string_view text) {
    Reader r(text);
    auto v = r.read_value();
    if (!v) return v;
    TRY(r.end());
    return v;
}

}  // namespace json
