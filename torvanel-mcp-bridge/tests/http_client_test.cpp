#include "http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/testing/matchers.hpp"
#include "host_server.hpp"

namespace {

using bridge::HttpClient;
using bridge::HttpRequest;
using bridge::HttpResult;
using bridge::HttpStage;
using errors::testing::Failed;
using errors::testing::FailedWith;
using errors::testing::Succeeded;
using testing_support::HostServer;
using testing_support::ReceivedRequest;
using testing_support::Reply;

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = bridge::Runtime::build();
        ASSERT_THAT(rt, Succeeded());
        runtime_ = std::move(*rt);
        client_.emplace(*runtime_);
    }
    void TearDown() override { client_.reset(); }

    HttpResult post(std::uint16_t port, std::string target, std::string body = "null",
                    std::string token = "tok") {
        HttpRequest r;
        r.port = port;
        r.target = std::move(target);
        r.headers = {{"authorization", "Bearer " + token},
                     {"content-type", "application/json"},
                     {"accept", "*/*"}};
        r.body = std::move(body);
        return client_->post(std::move(r));
    }

    std::unique_ptr<bridge::Runtime> runtime_;
    std::optional<HttpClient> client_;
};

TEST_F(HttpClientTest, SendsExactlyTheListedHeaders) {
    HostServer server([](const ReceivedRequest&) { return Reply{200, "ok"}; });
    auto r = post(server.port(), "/sessions/list", R"({"a":1})");
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/sessions/list");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"host", "127.0.0.1:" + std::to_string(server.port())},
        {"authorization", "Bearer tok"},
        {"content-type", "application/json"},
        {"accept", "*/*"},
        {"content-length", "7"},
    };
    EXPECT_EQ(reqs[0].headers, expected);
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
}

TEST_F(HttpClientTest, UrlLeavesOutPortEighty) {
    EXPECT_EQ(bridge::serialised_url(80, "/git/log"), "http://127.0.0.1/git/log");
    EXPECT_EQ(bridge::serialised_url(8080, "/git/log"), "http://127.0.0.1:8080/git/log");
    EXPECT_EQ(bridge::serialised_url(0, "/a"), "http://127.0.0.1:0/a");
}

TEST_F(HttpClientTest, ControlCharactersInAHeaderValueAreABuilderError) {
    HostServer server([](const ReceivedRequest&) { return Reply{200, ""}; });
    for (const std::string& token :
         std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f", "\x1b"}) {
        auto r = post(server.port(), "/x", "null", token);
        ASSERT_THAT(r, FailedWith("builder error: failed to parse header value"));
        EXPECT_EQ(r.error().stage, HttpStage::send);
        EXPECT_EQ(r.error().error.one_line().find(token), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
    // A tab and bytes above 0x7F are valid in a header value.
    auto ok = post(server.port(), "/x", "null", "a\tb\xC3\xA9");
    ASSERT_THAT(ok, Succeeded());
    EXPECT_EQ(server.requests().at(0).headers.at(1).second, "Bearer a\tb\xC3\xA9");
}

TEST_F(HttpClientTest, RefusedConnection) {
    std::uint16_t port;
    {
        HostServer gone([](const ReceivedRequest&) { return Reply{}; });
        port = gone.port();
    }
    auto r = post(port, "/net/ping");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/net/ping";
    ASSERT_THAT(r, FailedWith("error sending request for url (" + url +
                              "): error trying to connect: tcp connect error: Connection refused "
                              "(os error 111)"));
    EXPECT_EQ(r.error().stage, HttpStage::send);
}

TEST_F(HttpClientTest, KeepsOneConnectionAliveAndRecoversWhenTheServerDropsIt) {
    HostServer server([](const ReceivedRequest&) { return Reply{200, "x"}; });
    for (int i = 0; i < 3; ++i) ASSERT_THAT(post(server.port(), "/a"), Succeeded());
    EXPECT_EQ(server.connections(), 1);

    server.drop_idle_connections();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = post(server.port(), "/a");
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests().size(), 4u);

    server.set_handler([](const ReceivedRequest&) { return Reply{200, "bye", "", true}; });
    ASSERT_THAT(post(server.port(), "/a"), Succeeded());
    ASSERT_THAT(post(server.port(), "/a"), Succeeded());
    EXPECT_EQ(server.connections(), 3);
}

TEST_F(HttpClientTest, ReadsBodiesWholeWhateverTheirFraming) {
    const std::string big(9 * 1024 * 1024, 'b');
    HostServer server([&](const ReceivedRequest& req) {
        if (req.target == "/big") return Reply{200, big};
        if (req.target == "/chunked") {
            return Reply{0, "",
                         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"};
        }
        if (req.target == "/until-close") {
            return Reply{0, "", "HTTP/1.1 404 Gone Away\r\n\r\nno length", true};
        }
        if (req.target == "/interim") {
            return Reply{0, "",
                         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                         "content-length: 4\r\n\r\nmade"};
        }
        return Reply{204, ""};
    });
    auto r = post(server.port(), "/big");
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->body.size(), big.size());
    r = post(server.port(), "/chunked");
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->body, "abcde");
    r = post(server.port(), "/until-close");
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "no length");
    r = post(server.port(), "/interim");
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "made");
    r = post(server.port(), "/none");
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
}

TEST_F(HttpClientTest, FailuresBeforeAndAfterTheHead) {
    HostServer server([](const ReceivedRequest& req) {
        if (req.target == "/short") {
            return Reply{0, "", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", true};
        }
        if (req.target == "/garbage") return Reply{0, "", "SPLAT\r\n\r\n", true};
        return Reply{0, "", "HTTP/1.1 200 OK\r\ncontent-le", true};
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto r = post(server.port(), "/short");
    ASSERT_THAT(
        r, FailedWith("error decoding response body: connection closed before message completed"));
    EXPECT_EQ(r.error().stage, HttpStage::body);

    r = post(server.port(), "/garbage");
    ASSERT_THAT(r, Failed());
    EXPECT_EQ(r.error().stage, HttpStage::send);
    EXPECT_EQ(r.error().error.outermost(), "error sending request for url (" + base + "/garbage)");
    EXPECT_EQ(r.error().error.chain().size(), 2u);

    r = post(server.port(), "/cut-head");
    ASSERT_THAT(r, FailedWith("error sending request for url (" + base +
                              "/cut-head): connection closed before message completed"));
    EXPECT_EQ(r.error().stage, HttpStage::send);
}

}  // namespace
