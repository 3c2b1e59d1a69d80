#pragma once
// The JSON line writer: each event becomes one compact JSON object on one line, its members in
// a fixed order ("timestamp", "level", "fields" with the message first, "target", then "span"
// and "spans" when spans are entered), ending in "\n". Every line is valid JSON whatever the
// texts hold: strings are escaped here and bytes that are not UTF-8 are replaced. Nothing here
// fails; the sink decides what is written and where.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace logging::detail {

// Appends `s` as a JSON string: only the quotation mark, the reverse solidus and the control
// characters are escaped; each byte that does not belong to a well-formed UTF-8 character
// becomes one U+FFFD.
void append_json_string(std::string& out, std::string_view s);
void append_json_value(std::string& out, const Value& v);
// The text form a span selector's field value is compared with.
std::string display_text(const Value& v);

// A span as it is shown on the events inside it: its fields in order, then "name".
std::string span_object(std::string_view name, std::initializer_list<Field> fields);

// One whole line; `spans` are the objects of the entered spans (span_object), outermost first.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        const std::vector<std::string_view>& spans);

}  // namespace logging::detail
