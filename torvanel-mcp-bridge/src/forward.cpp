#include "forward.hpp"

#include "catalogue.hpp"
#include "json/write.hpp"
#include "status_text.hpp"
#include "wire/utf8.hpp"

namespace bridge {

errors::Result<std::string> forward_to_host(const HostConn& host, std::string_view path,
                                            const json::Value& arguments) {
    const std::string url = "http://" + std::string(HOST_ADDRESS) + ":" +
                            std::to_string(host.port) + std::string(path);

    HttpRequest request;
    request.port = host.port;
    request.target = std::string(path);
    request.headers = {
        {"authorization", "Bearer " + host.token},
        {"content-type", "application/json"},
        {"accept", "*/*"},
    };
    request.body = json::to_string(arguments);

    HttpResult reply = host.client.post(std::move(request));
    if (!reply) {
        HttpFailure& f = reply.error();
        if (f.stage == HttpStage::send) {
            return tv::unexpected(std::move(f.error).context("HTTP POST to " + url + " failed"));
        }
        return tv::unexpected(std::move(f.error).context("reading response body from " + url));
    }
    // The body is read whole before the status is judged, and it is text whatever the reply's
    // headers claim.
    std::string text = wire::utf8_lossy(reply->body);
    if (reply->status >= 200 && reply->status <= 299) return text;
    return errors::fail("Torvanel returned HTTP " + status_text(reply->status) + ": " + text);
}

Response handle_tools_call(json::Value id, const json::Value& params, const HostConn& host) {
    const json::Value* name = params.find("name");
    const std::string* tool_name = name ? name->as_string() : nullptr;
    if (tool_name == nullptr) {
        return error_response(std::move(id), INVALID_PARAMS, "missing required param: name");
    }
    const ToolSpec* tool = find_tool(*tool_name);
    if (tool == nullptr) {
        return error_response(std::move(id), INVALID_PARAMS, "unknown tool: " + *tool_name);
    }
    static const json::Value no_arguments;
    const json::Value* arguments = params.find("arguments");
    auto reply = forward_to_host(host, tool->path, arguments ? *arguments : no_arguments);
    if (!reply) return error_response(std::move(id), HOST_ERROR, reply.error().one_line());
    // Built by moves: braced lists would copy the reply text once for every level of nesting,
    // which a reply of many megabytes pays for in time and peak memory.
    json::Object item;
    item.emplace("text", std::move(*reply));
    item.emplace("type", "text");
    json::Array content;
    content.emplace_back(std::move(item));
    json::Object result;
    result.emplace("content", std::move(content));
    return success_response(std::move(id), std::move(result));
}

}  // namespace bridge
