#include "catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

#include "json/write.hpp"

namespace {

using bridge::serialize_response;

TEST(Catalogue, InitializeAnswerIsFixed) {
    const std::string line = serialize_response(bridge::initialize_result(1));
    EXPECT_EQ(
        line,
        R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"torvanel-mcp-bridge","version":"0.1.0"}}})");
    EXPECT_EQ(line.size(), 156u);
    EXPECT_EQ(json::to_string(*bridge::initialize_result(nullptr).result).size(), 122u);
    // Any id comes back as it was given, objects with their members sorted.
    EXPECT_EQ(serialize_response(bridge::initialize_result(json::Object{{"b", 1}, {"a", "x"}}))
                  .substr(0, 40),
              R"({"jsonrpc":"2.0","id":{"a":"x","b":1},"r)");
}

TEST(Catalogue, ToolsListHoldsAllThirtyOneDescriptors) {
    const auto response = bridge::tools_list_result(1);
    const std::string result = json::to_string(*response.result);
    EXPECT_EQ(result.size(), 4503u);
    EXPECT_EQ(serialize_response(response).size(), 4537u);
    EXPECT_EQ(result.substr(0, 11), R"({"tools":[{)");

    const json::Array& tools = *response.result->find("tools")->as_array();
    ASSERT_EQ(tools.size(), 31u);
    EXPECT_EQ(
        json::to_string(tools.front()),
        R"({"description":"List all active SSH, RDP, SFTP, and local shell sessions registered in Torvanel.","inputSchema":{"properties":{},"type":"object"},"name":"list_sessions"})");
    EXPECT_EQ(*tools.back().find("name")->as_string(), "git_log");
    EXPECT_NE(result.find(R"("description":"Run `git status` in a repository on a remote host.")"),
              std::string::npos);

    std::set<std::string_view> names;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto& entry = bridge::TOOLS[i];
        names.insert(entry.name);
        EXPECT_EQ(*tools[i].find("name")->as_string(), entry.name);
        EXPECT_EQ(tools[i].as_object()->size(), 3u);
        EXPECT_EQ(json::to_string(*tools[i].find("inputSchema")),
                  R"({"properties":{},"type":"object"})");
        EXPECT_EQ(entry.path.front(), '/');
        EXPECT_EQ(result.find(std::string(entry.path) + "\""), std::string::npos) << entry.path;
    }
    EXPECT_EQ(names.size(), 31u);
}

TEST(Catalogue, LookupIsExact) {
    ASSERT_NE(bridge::find_tool("ping"), nullptr);
    EXPECT_EQ(bridge::find_tool("ping")->path, "/net/ping");
    EXPECT_EQ(bridge::find_tool("service_status")->path, "/system/service_status");
    EXPECT_EQ(bridge::find_tool("Ping"), nullptr);
    EXPECT_EQ(bridge::find_tool("ping "), nullptr);
    EXPECT_EQ(bridge::find_tool(""), nullptr);
}

}  // namespace
