#pragma once
// The compact JSON writer and the number forms shared with the reader's failure texts.
//
// Output has no white space. Strings: `"` and `\` are escaped with a backslash, the bytes
// 0x08, 0x09, 0x0A, 0x0C and 0x0D as \b \t \n \f \r, every other byte below 0x20 as \u00XX
// (lowercase hex); everything else, "/", 0x7F and non-ASCII included, is copied unchanged.
// Object members come out in the Object's order (ascending bytes of the names); array
// elements in their order; integers in plain decimal; doubles in `format_double`'s form.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

// The value as one line of compact JSON.
std::string to_string(const Value& v);
// Appends the compact JSON of `v` to `out`.
void write(std::string& out, const Value& v);

// Pieces for writers of records whose members have a fixed order of their own (the bridge's
// Response, for one): a quoted, escaped string, and the number forms.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
// A double in `format_double`'s form; a NaN or an infinity (never read from JSON, and never
// built by the programs) comes out as null so the line stays valid JSON.
void write_double(std::string& out, double d);

// The shortest decimal digits that read back to the same double, laid out positionally when
// the magnitude is at least 1e-5 and below 1e16 (with ".0" after an integral value: 100.0,
// 2.5, 0.00001), otherwise as the first digit, "." and the further digits if any, "e", the
// exponent's sign and the exponent without leading zeros (1e+16, 1.5e-7). Zero is 0.0 and
// minus zero -0.0. Non-finite values give "NaN", "inf" or "-inf".
std::string format_double(double d);
void append_double(std::string& out, double d);

}  // namespace json
