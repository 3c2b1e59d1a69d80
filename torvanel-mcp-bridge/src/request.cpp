// The Request reader. It is a typed reader on the JSON layer's building blocks rather than a
// read into a value first, because its failures must name the member and place the column
// exactly where a streaming read stops: a repeated member fails as soon as its name is read,
// a wrong type right after the offending value.

#include "json/reader.hpp"
#include "rpc.hpp"

namespace bridge {

namespace {

constexpr std::string_view WANTED_STRING = "a string";
constexpr std::string_view WANTED_RECORD = "struct Request";
constexpr std::string_view WANTED_ELEMENTS = "struct Request with 4 elements";

using Failure = tv::unexpected<json::ReadError>;

// A null id is no id at all.
std::optional<json::Value> id_of(json::Value v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

json::ReadResult<Request> read_object_form(json::Reader& r) {
    Request req;
    bool seen_jsonrpc = false, seen_id = false, seen_method = false, seen_params = false;
    if (auto e = r.enter(); !e) return Failure(e.error());
    bool first = true;
    for (;;) {
        auto key = r.next_key(first);
        if (!key) return Failure(key.error());
        if (!*key) break;
        const std::string_view name = (*key)->view();
        bool* seen = name == "jsonrpc"  ? &seen_jsonrpc
                     : name == "id"     ? &seen_id
                     : name == "method" ? &seen_method
                     : name == "params" ? &seen_params
                                        : nullptr;
        if (seen != nullptr) {
            if (*seen) return Failure(r.close_and_error('}', json::duplicate_field(name)));
            *seen = true;
        }
        if (auto e = r.expect_colon(); !e) return Failure(e.error());
        if (seen == &seen_jsonrpc || seen == &seen_method) {
            auto s = r.read_string_expecting(WANTED_STRING);
            if (!s) return Failure(s.error());
            (seen == &seen_jsonrpc ? req.jsonrpc : req.method) = std::move(*s).into_string();
        } else if (seen == &seen_id || seen == &seen_params) {
            auto v = r.read_value();
            if (!v) return Failure(v.error());
            if (seen == &seen_id) req.id = id_of(std::move(*v));
            else req.params = std::move(*v);
        } else {
            if (auto e = r.skip_ignored_value(); !e) return Failure(e.error());
        }
    }
    r.leave();
    if (!seen_jsonrpc) return Failure(r.close_and_error('}', json::missing_field("jsonrpc")));
    if (!seen_method) return Failure(r.close_and_error('}', json::missing_field("method")));
    if (auto e = r.end_object(); !e) return Failure(e.error());
    return req;
}

// The same members by position: jsonrpc, id, method and, optionally, params.
json::ReadResult<Request> read_array_form(json::Reader& r) {
    Request req;
    if (auto e = r.enter(); !e) return Failure(e.error());
    bool first = true;
    for (std::size_t index = 0; index < 4; ++index) {
        auto more = r.has_next_element(first);
        if (!more) return Failure(more.error());
        if (!*more) {
            if (index == 3) break;  // params may be left out
            return Failure(r.close_and_error(']', json::invalid_length(index, WANTED_ELEMENTS)));
        }
        if (index == 0 || index == 2) {
            auto s = r.read_string_expecting(WANTED_STRING);
            if (!s) return Failure(s.error());
            (index == 0 ? req.jsonrpc : req.method) = std::move(*s).into_string();
        } else {
            auto v = r.read_value();
            if (!v) return Failure(v.error());
            if (index == 1) req.id = id_of(std::move(*v));
            else req.params = std::move(*v);
        }
    }
    r.leave();
    if (auto e = r.end_array(); !e) return Failure(e.error());
    return req;
}

}  // namespace

errors::Result<Request> parse_request(std::string_view text) {
    json::Reader r(text);
    const auto c = r.peek_non_ws();
    json::ReadResult<Request> req = Failure(r.peek_error(json::syntax::EOF_WHILE_PARSING_VALUE));
    if (c == '{') req = read_object_form(r);
    else if (c == '[') req = read_array_form(r);
    else if (c) req = Failure(r.invalid_type_here(WANTED_RECORD));
    if (req) {
        if (auto e = r.end(); !e) req = Failure(e.error());
    }
    if (!req) return tv::unexpected(req.error().to_error());
    return std::move(*req);
}

}  // namespace bridge
