#include "rpc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#endif

#include "errors/testing/matchers.hpp"
#include "json/write.hpp"

namespace {

using bridge::parse_request;
using errors::testing::Failed;
using errors::testing::FailedWith;
using errors::testing::Succeeded;
using ::testing::StartsWith;

struct Accepted {
    std::string line;
    std::string jsonrpc;
    std::optional<std::string> id;  // as written back; nothing for a notification
    std::string method;
    std::string params;  // as written back
};

TEST(ParseRequest, AcceptedForms) {
    const std::string deep_ignored = R"({"jsonrpc":"2.0","method":"x","extra":)" +
                                     std::string(1000, '[') + std::string(1000, ']') + "}";
    const std::string params_126 = R"({"jsonrpc":"2.0","method":"x","params":)" +
                                   std::string(126, '[') + std::string(126, ']') + "}";
    const Accepted cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "2.0", "1", "tools/list", "null"},
        {R"({"method":"tools/list","id":1,"jsonrpc":"2.0"})", "2.0", "1", "tools/list", "null"},
        {R"({"jsonrpc":"1.0","method":"x"})", "1.0", std::nullopt, "x", "null"},
        {R"({"jsonrpc":"","method":"x","id":null})", "", std::nullopt, "x", "null"},
        {R"({ "jsonrpc" : "2.0" , "method" : "x" , "params" : null })", "2.0", std::nullopt, "x",
         "null"},
        // Ids keep their kind and come back in the writer's form.
        {R"({"jsonrpc":"2.0","id":0,"method":"x"})", "2.0", "0", "x", "null"},
        {R"({"jsonrpc":"2.0","id":"","method":"x"})", "2.0", R"("")", "x", "null"},
        {R"({"jsonrpc":"2.0","id":false,"method":"x"})", "2.0", "false", "x", "null"},
        {R"({"jsonrpc":"2.0","id":[],"method":"x"})", "2.0", "[]", "x", "null"},
        {R"({"jsonrpc":"2.0","id":{},"method":"x"})", "2.0", "{}", "x", "null"},
        {R"({"jsonrpc":"2.0","id":1.0,"method":"x"})", "2.0", "1.0", "x", "null"},
        {R"({"jsonrpc":"2.0","id":1e2,"method":"x"})", "2.0", "100.0", "x", "null"},
        {R"({"jsonrpc":"2.0","id":-0,"method":"x"})", "2.0", "-0.0", "x", "null"},
        {R"({"jsonrpc":"2.0","id":-7,"method":"x"})", "2.0", "-7", "x", "null"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x"})", "2.0",
         "18446744073709551615", "x", "null"},
        {R"({"jsonrpc":"2.0","id":"a\/b","method":"x"})", "2.0", R"("a/b")", "x", "null"},
        {R"({"jsonrpc":"2.0","id":{"b":1,"a":2,"a":3},"method":"x"})", "2.0", R"({"a":3,"b":1})",
         "x", "null"},
        // Names and the method are matched after their escapes are decoded.
        {R"({"json\u0072pc":"2.0","method":"tools\/list","id":1})", "2.0", "1", "tools/list",
         "null"},
        {R"({"jsonrpc":"2.0","method":"x","params":5})", "2.0", std::nullopt, "x", "5"},
        {R"({"jsonrpc":"2.0","method":"x","params":"s"})", "2.0", std::nullopt, "x", R"("s")"},
        {R"({"jsonrpc":"2.0","method":"x","params":{"z":[1,{"y":null}],"a":1.50}})", "2.0",
         std::nullopt, "x", R"({"a":1.5,"z":[1,{"y":null}]})"},
        // Other names, in any case and repeated, are skipped.
        {R"({"jsonrpc":"2.0","method":"x","extra":{"a":[1,2,{"b":null}]}})", "2.0", std::nullopt,
         "x", "null"},
        {R"({"jsonrpc":"2.0","method":"x","ID":1,"e":1,"e":1e999})", "2.0", std::nullopt, "x",
         "null"},
        {deep_ignored, "2.0", std::nullopt, "x", "null"},
        {params_126, "2.0", std::nullopt, "x", std::string(126, '[') + std::string(126, ']')},
        // The array form.
        {R"(["2.0",7,"tools/list"])", "2.0", "7", "tools/list", "null"},
        {R"(["2.0",7,"tools/list",{"a":1}])", "2.0", "7", "tools/list", R"({"a":1})"},
        {R"([ "2.0" , null , "x" , null ])", "2.0", std::nullopt, "x", "null"},
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.line);
        ASSERT_THAT(r, Succeeded()) << c.line;
        EXPECT_EQ(r->jsonrpc, c.jsonrpc) << c.line;
        EXPECT_EQ(r->method, c.method) << c.line;
        ASSERT_EQ(r->id.has_value(), c.id.has_value()) << c.line;
        if (c.id) {
            EXPECT_EQ(json::to_string(*r->id), *c.id) << c.line;
        }
        EXPECT_EQ(json::to_string(r->params), c.params) << c.line;
    }
}

struct Rejected {
    std::string line;
    std::string text;
};

TEST(ParseRequest, FailureTextsAndColumns) {
    const std::string head = R"({"jsonrpc":"2.0","method":"x",)";  // 30 bytes
    const Rejected cases[] = {
        // The message as a whole.
        {"null", "invalid type: null, expected struct Request at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
        {"-12", "invalid type: integer `-12`, expected struct Request at line 1 column 3"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Request at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
        {R"("s\"q")", R"(invalid type: string "s\"q", expected struct Request at line 1 column 6)"},
        {"hello", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        // Members.
        {"{}", "missing field `jsonrpc` at line 1 column 2"},
        {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
        {R"({"id":1,"method":"x"})", "missing field `jsonrpc` at line 1 column 21"},
        {R"({"jsonrpc":2,"method":"x"})",
         "invalid type: integer `2`, expected a string at line 1 column 12"},
        {R"({"jsonrpc":null,"method":"x"})",
         "invalid type: null, expected a string at line 1 column 15"},
        {R"({"jsonrpc":"2.0","method":7})",
         "invalid type: integer `7`, expected a string at line 1 column 27"},
        {R"({"jsonrpc":"2.0","method":["x"]})",
         "invalid type: sequence, expected a string at line 1 column 26"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})",
         "duplicate field `id` at line 1 column 28"},
        {R"({"jsonrpc":"2.0","id":null,"id":null,"method":"x"})",
         "duplicate field `id` at line 1 column 31"},
        {R"({"jsonrpc":"2.0","jsonrpc" :"2.0","method":"x"})",
         "duplicate field `jsonrpc` at line 1 column 27"},
        {head + R"("method":[)", "duplicate field `method` at line 1 column 38"},
        {head + R"("params":1,"params")", "duplicate field `params` at line 1 column 49"},
        // Syntax, in the request itself and inside its values.
        {R"({"jsonrpc":"2.0","method":"x"} {})", "trailing characters at line 1 column 32"},
        {R"({"jsonrpc":"2.0","method":"x",})", "trailing comma at line 1 column 31"},
        {R"({"jsonrpc":"2.0","method":"x" "id":1})", "expected `,` or `}` at line 1 column 31"},
        {head + R"("id" 1})", "expected `:` at line 1 column 36"},
        {head + R"(1:2})", "key must be a string at line 1 column 31"},
        {head + R"("id")", "EOF while parsing an object at line 1 column 34"},
        {head + R"("params":{"a":1,)", "EOF while parsing a value at line 1 column 46"},
        {head + R"("params":[1,])", "trailing comma at line 1 column 43"},
        {head + R"("params":[1 2])", "expected `,` or `]` at line 1 column 43"},
        {head + R"("params":[1)", "EOF while parsing a list at line 1 column 41"},
        {head + R"("params":1e999})", "number out of range at line 1 column 44"},
        {head + R"("params":"abc)", "EOF while parsing a string at line 1 column 43"},
        {head + R"("params":nul})", "expected ident at line 1 column 43"},
        {head + R"("extra":tru})", "expected ident at line 1 column 42"},
        {head + R"("params":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 166"},
        // Inside ignored values three texts read differently.
        {head + R"("extra":[1,]})", "expected value at line 1 column 42"},
        {head + R"("extra":{"a":1,}})", "key must be a string at line 1 column 46"},
        {head + R"("extra":{"a":1,)", "EOF while parsing an object at line 1 column 45"},
        // The array form, and batches, which it turns away.
        {R"(["2.0"])",
         "invalid length 1, expected struct Request with 4 elements at line 1 column 7"},
        {"[]", "invalid length 0, expected struct Request with 4 elements at line 1 column 2"},
        {R"(["2.0",1])",
         "invalid length 2, expected struct Request with 4 elements at line 1 column 9"},
        {R"(["2.0",7,"tools/list",{},1])", "trailing characters at line 1 column 26"},
        {R"(["2.0",7,"x",{},])", "trailing comma at line 1 column 17"},
        {R"(["2.0",7,"x",])", "trailing comma at line 1 column 14"},
        {R"(["2.0",1,2])", "invalid type: integer `2`, expected a string at line 1 column 10"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])",
         "invalid type: map, expected a string at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.line);
        EXPECT_THAT(r, FailedWith(c.text)) << c.line;
    }
}

TEST(ParseRequest, MalformedStringsNameTheirFault) {
    const std::string head = R"({"jsonrpc":"2.0","method":")";
    const std::pair<std::string, std::string> cases[] = {
        {head + R"(\x"})", "invalid escape at line 1 column "},
        {head + R"(\u12"})", "invalid escape"},
        {head + R"(\ud800"})", "unexpected end of hex escape"},
        {head + R"(\udc00"})", "lone leading surrogate in hex escape"},
        {head + "a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    for (const auto& [line, prefix] : cases) {
        auto r = parse_request(line);
        EXPECT_THAT(r, FailedWith(StartsWith(prefix))) << line;
    }
}

TEST(SerializeResponse, DeclaredOrderAndOnlyThePresentMember) {
    using bridge::error_response;
    using bridge::serialize_response;
    using bridge::success_response;
    EXPECT_EQ(
        serialize_response(error_response(3, bridge::METHOD_NOT_FOUND, "method not found: ping")),
        R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: ping"}})");
    EXPECT_EQ(
        serialize_response(error_response(nullptr, bridge::PARSE_ERROR,
                                          "parse error: expected value at line 1 column 1")),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})");
    EXPECT_EQ(serialize_response(success_response("a", json::Object{{"z", 1}, {"b", 2}})),
              R"({"jsonrpc":"2.0","id":"a","result":{"b":2,"z":1}})");
    EXPECT_EQ(
        serialize_response(error_response(json::Object{{"k", true}}, bridge::HOST_ERROR,
                                          "q\" b\\ t\t n\n r\r \x01 \x7f / \xC3\xA9 \xE2\x80\x94")),
        "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":true},\"error\":{\"code\":-32000,\"message\":"
        "\"q\\\" b\\\\ t\\t n\\n r\\r \\u0001 \x7f / \xC3\xA9 \xE2\x80\x94\"}}");
}

#ifndef _WIN32
// Writes through a pipe and reads back what arrived. (The Windows build has its own pipe
// tests.)
class WriteResponse : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::pipe(fds_), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::string drain() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
        return out;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(WriteResponse, EachAnswerIsOneFlushedLine) {
    bridge::BufferedWriter out(fds_[1], 8192);
    for (int i = 0; i < 2; ++i) {
        ASSERT_THAT(bridge::write_response(out, bridge::success_response(i, nullptr)), Succeeded());
        EXPECT_EQ(out.buffered(), 0u);
        EXPECT_EQ(drain(),
                  R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":null})" + "\n");
    }
    // An answer longer than the buffer arrives whole as well.
    const std::string big(20000, 'x');
    ASSERT_THAT(bridge::write_response(out, bridge::success_response(1, big)), Succeeded());
    std::string got;
    for (int i = 0; i < 100 && got.size() < big.size(); ++i) got += drain();
    EXPECT_EQ(got, R"({"jsonrpc":"2.0","id":1,"result":")" + big + "\"}\n");
}

TEST_F(WriteResponse, ClosedReaderFailsTheFlushOfAShortLine) {
    ::close(fds_[0]);
    fds_[0] = -1;
    bridge::BufferedWriter out(fds_[1], 8192);
    auto r = bridge::write_response(out, bridge::success_response(1, nullptr));
    ASSERT_THAT(r, Failed());
    EXPECT_EQ(r.error().exit_form(),
              "Error: flushing stdout\n\nCaused by:\n    Broken pipe (os error 32)\n");
}

TEST(WriteResponseDevice, FullDeviceFailsTheWriteOfALongLine) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    bridge::BufferedWriter out(fd, 8192);
    auto r = bridge::write_response(out, bridge::success_response(1, std::string(9000, 'x')));
    EXPECT_THAT(r, FailedWith("writing to stdout: No space left on device (os error 28)"));
    r = bridge::write_response(out, bridge::success_response(1, nullptr));
    EXPECT_THAT(r, FailedWith("flushing stdout: No space left on device (os error 28)"));
    ::close(fd);
}
#endif

}  // namespace
