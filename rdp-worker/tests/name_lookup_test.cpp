// The connect sequence's own steps before TLS (the address text, the literal rule, the resolver,
// the TCP connect, the two server names): portable, so they run on Windows as well.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/testing/matchers.hpp"
#include "run_task.hpp"
#include "session/connect.hpp"
#include "session/tls.hpp"

using errors::testing::Failed;
using errors::testing::FailedWith;
using errors::testing::Succeeded;

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::run;
using worker::connector_server_name;
using worker::parse_socket_address;

TEST(AddressText, HostGoesInUnchanged) {
    EXPECT_EQ(worker::address_text("192.0.2.10", 3389), "192.0.2.10:3389");
    EXPECT_EQ(worker::address_text("::1", 3389), "::1:3389");
    EXPECT_EQ(worker::address_text(" server:3390", 3389), " server:3390:3389");
}

TEST(SocketAddressLiteral, OnlyIpv4AndBracketedIpv6WithPort) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: not a literal
        std::uint16_t port;
    };
    const Case cases[] = {
        {"192.0.2.10:3389", "192.0.2.10", 3389},
        {"[::1]:3389", "::1", 3389},
        {"[2001:db8::5]:0", "2001:db8::5", 0},
        {"127.0.0.1:65535", "127.0.0.1", 65535},
        {"127.0.0.1:65536", nullptr, 0},
        {"::1:3389", nullptr, 0},
        {"localhost:3389", nullptr, 0},
        {"[::1]:3390:3389", nullptr, 0},
        {"server:3390:3389", nullptr, 0},
        {"192.0.2.10", nullptr, 0},
        {"192.0.2:3389", nullptr, 0},
        {"[192.0.2.10]:3389", nullptr, 0},
        {"192.0.2.10:+1", nullptr, 0},
        {":3389", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto ep = parse_socket_address(c.text);
        if (!c.address) {
            EXPECT_FALSE(ep.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(ep.has_value()) << c.text;
        EXPECT_EQ(ep->address(), asio::ip::make_address(c.address)) << c.text;
        EXPECT_EQ(ep->port(), c.port) << c.text;
    }
}

TEST(ConnectorServerName, RuleTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.10", "192.0.2.10"},
        {"rdp.example.test", "rdp.example.test"},
        {"::1", "::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"[::1]:3389", "::1"},
        {"[2001:0db8:0:0:0:0:0:1]:3389", "2001:db8::1"},
        {"192.0.2.10:3390", "192.0.2.10"},
        {"server:3390", "server"},
        {"a:b:c", "a:b"},
        {"[::1]", "[:"},
        {"", ""},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(connector_server_name(host), name) << host;
}

TEST(TlsServerName, DnsNamesAndIpLiterals) {
    for (const char* ok :
         {"localhost", "rdp.example.test", "host_1.corp", "a-b.c", "example.com.", "x1"}) {
        EXPECT_TRUE(worker::is_dns_name(ok)) << ok;
    }
    for (const char* bad : {"", "[::1]", "-a.b", "a-.b", "a..b", "1.2.3.4", "1.2.3.400", "::1",
                            "host name", "h\xc3\xa9.test", "a:3390"}) {
        EXPECT_FALSE(worker::is_dns_name(bad)) << bad;
    }
    for (const char* ip : {"1.2.3.4", "::1", "2001:db8::1", "::ffff:192.0.2.1"}) {
        EXPECT_TRUE(worker::is_ip_literal(ip)) << ip;
    }
    for (const char* no : {"[::1]", "1.2.3.400", "localhost", "fe80::1%eth0", "1.2.3"}) {
        EXPECT_FALSE(worker::is_ip_literal(no)) << no;
    }
}

TEST(Resolve, LiteralIsUsedAsIs) {
    auto r = run(
        [](worker::Runtime& rt) { return worker::resolve_server_address(rt, "192.0.2.10:3389"); });
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->address().to_string(), "192.0.2.10");
    EXPECT_EQ(r->port(), 3389);
}

TEST(Resolve, NameIsSplitAtLastColonAndLookedUp) {
    auto r = run(
        [](worker::Runtime& rt) { return worker::resolve_server_address(rt, "localhost:3389"); });
    ASSERT_THAT(r, Succeeded());
    EXPECT_TRUE(r->address().is_loopback());
    EXPECT_EQ(r->port(), 3389);

    // The unbracketed IPv6 loopback goes to the resolver as "::1".
    auto v6 = run(
        [](worker::Runtime& rt) { return worker::resolve_server_address(rt, "::1:3389"); });
    ASSERT_THAT(v6, Succeeded());
    EXPECT_EQ(v6->address(), asio::ip::make_address("::1"));
    EXPECT_EQ(v6->port(), 3389);
}

TEST(Resolve, HostWithItsOwnPortFailsTheLookup) {
    auto r = run([](worker::Runtime& rt) {
        return worker::resolve_server_address(rt, "server.invalid:3390:3389");
    });
    ASSERT_THAT(r, Failed());
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().one_line();
    EXPECT_EQ(r.error().outermost(), "DNS lookup failed");
    // The resolver's own text: its message on POSIX, a Winsock error with its code on Windows.
    const std::string cause = r.error().chain()[1];
#ifdef _WIN32
    EXPECT_TRUE(cause.find(" (os error 110") != std::string::npos && cause.back() == ')') << cause;
#else
    EXPECT_EQ(cause.rfind("failed to lookup address information: ", 0), 0u) << cause;
#endif
}

TEST(Resolve, NameWithNulIsRefusedNotCutShort) {
    // Cut at the NUL this name would be the loopback literal, which resolves and connects.
    const std::string text("127.0.0.1\0.example:3389", 23);
    auto r = run([&](worker::Runtime& rt) { return worker::resolve_server_address(rt, text); });
    EXPECT_THAT(r, FailedWith("DNS lookup failed: data provided contains a nul byte"));
}

TEST(TcpConnect, RefusedPortGivesTheSystemText) {
    std::uint16_t port;
    {
        asio::io_context ctx;
        tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port = listener.local_endpoint().port();
    }
    auto text = run([port](worker::Runtime&) {
        return [](std::uint16_t port) -> asio::awaitable<std::string> {
            auto r = co_await worker::open_connection(
                tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
            co_return r ? std::string("connected") : r.error().one_line();
        }(port);
    });
#ifdef _WIN32
    // WSAECONNREFUSED, in the system's words.
    EXPECT_EQ(text.rfind("TCP connect failed: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(" (os error 10061)")) << text;
#else
    EXPECT_EQ(text, "TCP connect failed: Connection refused (os error 111)");
#endif
}
