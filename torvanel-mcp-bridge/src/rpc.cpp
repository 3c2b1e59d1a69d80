#include "rpc.hpp"

#include "errors/try.hpp"
#include "json/write.hpp"

namespace bridge {

Response success_response(json::Value id, json::Value result) {
    Response r;
    r.id = std::move(id);
    r.result = std::move(result);
    return r;
}

Response error_response(json::Value id, std::int32_t code, std::string message) {
    Response r;
    r.id = std::move(id);
    r.error = RpcError{code, std::move(message)};
    return r;
}

std::string serialize_response(const Response& response) {
    std::string out = "{\"jsonrpc\":";
    json::write_string(out, response.jsonrpc);
    out += ",\"id\":";
    json::write(out, response.id);
    if (response.result) {
        out += ",\"result\":";
        json::write(out, *response.result);
    }
    if (response.error) {
        out += ",\"error\":{\"code\":";
        json::write_i64(out, response.error->code);
        out += ",\"message\":";
        json::write_string(out, response.error->message);
        out += '}';
    }
    out += '}';
    return out;
}

errors::Result<void> write_response(BufferedWriter& out, const Response& response) {
    // The values the bridge builds always serialise (the writer has no failure of its own),
    // so the "serializing JSON-RPC response" context never arises here.
    const std::string line = serialize_response(response);
    TRY(out.write(line), "writing to stdout");
    TRY(out.write("\n"), "writing to stdout");
    TRY(out.flush(), "flushing stdout");
    return {};
}

}  // namespace bridge
