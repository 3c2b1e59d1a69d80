#pragma once
// The JSON-RPC records of the bridge: the Request it reads from a line, the Response it
// writes, and the two operations at that edge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "json/value.hpp"
#include "stdio.hpp"

namespace bridge {

inline constexpr std::string_view JSONRPC_VERSION = "2.0";

inline constexpr std::int32_t PARSE_ERROR = -32700;
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int32_t INVALID_PARAMS = -32602;
inline constexpr std::int32_t HOST_ERROR = -32000;

struct Request {
    std::string jsonrpc;            // accepted whatever it says; never used
    std::optional<json::Value> id;  // absent or null: a notification
    std::string method;
    json::Value params;  // null when absent
};

struct RpcError {
    std::int32_t code;
    std::string message;
};

// Written with its members in this order; an absent result or error is left out.
struct Response {
    std::string jsonrpc{JSONRPC_VERSION};
    json::Value id;
    std::optional<json::Value> result;
    std::optional<RpcError> error;
};

Response success_response(json::Value id, json::Value result);
Response error_response(json::Value id, std::int32_t code, std::string message);

// Reads one trimmed input line as a Request. The failure is the JSON reader's one text, the
// whole text that follows "parse error: ", such as "missing field `method` at line 1 column 24".
errors::Result<Request> parse_request(std::string_view text);

// The compact JSON text of a Response, without a line end.
std::string serialize_response(const Response& response);

// Writes the answer as one line and flushes it. Failures: "writing to stdout" or
// "flushing stdout" over the I/O error's text.
errors::Result<void> write_response(BufferedWriter& out, const Response& response);

}  // namespace bridge
