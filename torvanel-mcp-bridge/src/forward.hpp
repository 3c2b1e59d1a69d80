#pragma once
// Forwarding a tools/call to the host application: the arguments go out as the JSON body of a
// POST to the tool's path, and the reply text comes back as the tool's one text item.

#include <string>
#include <string_view>

#include "discovery.hpp"
#include "json/value.hpp"
#include "rpc.hpp"

namespace bridge {

inline constexpr std::string_view HOST_ADDRESS = "127.0.0.1";

// The answer to one tools/call that has an id, once the host is known. Never fails: a missing
// or unknown tool name gives INVALID_PARAMS, a failed exchange HOST_ERROR.
Response handle_tools_call(json::Value id, const json::Value& params, const HostConn& host);

// Posts `arguments` to `path` and waits for the whole reply. Failures:
//   "HTTP POST to <url> failed" over the client's error (nothing was answered)
//   "reading response body from <url>" over the client's error
//   "Torvanel returned HTTP <status text>: <reply text>" for a status outside 200..299
errors::Result<std::string> forward_to_host(const HostConn& host, std::string_view path,
                                            const json::Value& arguments);

}  // namespace bridge
