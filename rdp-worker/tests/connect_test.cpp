// The connect sequence's own steps (address, resolver, TCP, server names) and the TLS upgrade,
// against servers on loopback that this test runs itself.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "driver_test_support.hpp"
#include "session/connect.hpp"
#include "session/tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using worker::connector_server_name;
using worker::parse_socket_address;
using namespace test_support;

namespace {

// Runs the task that `make` gives on a runtime of its own until it completes.
template <class Make>
auto run(Make make) {
    asio::io_context ctx;
    asio::thread_pool pool(2);
    worker::Runtime rt{ctx, pool};
    auto future = asio::co_spawn(ctx, make(rt), asio::use_future);
    ctx.run();
    return future.get();
}

asio::awaitable<errors::Result<tcp::socket>> dial(std::uint16_t port) {
    co_return co_await worker::open_connection(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

// The upgrade over a fresh connection to the fake server: the error text, or "" and the key.
struct Upgrade {
    std::string error;
    std::vector<std::uint8_t> key;
};
Upgrade upgrade(std::uint16_t port, std::string server_name,
                std::chrono::milliseconds limit = rdp::io::SERVER_WAIT_LIMIT) {
    return run([&](worker::Runtime&) {
        return [](std::uint16_t port, std::string name,
                  std::chrono::milliseconds limit) -> asio::awaitable<Upgrade> {
            auto socket = co_await dial(port);
            if (!socket) co_return Upgrade{socket.error().one_line(), {}};
            auto tls = co_await worker::tls_connect(std::move(*socket), std::move(name), limit);
            if (!tls) co_return Upgrade{tls.error().one_line(), {}};
            auto key = worker::server_public_key(tls->certificate.get());
            if (!key) co_return Upgrade{key.error().one_line(), {}};
            co_return Upgrade{"", std::move(*key)};
        }(port, std::move(server_name), limit);
    });
}

}  // namespace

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
    for (const char* ok : {"localhost", "rdp.example.test", "host_1.corp", "a-b.c", "example.com.",
                           "x1"}) {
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
    auto r = run([](worker::Runtime& rt) { return worker::resolve_server_address(rt, "192.0.2.10:3389"); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address().to_string(), "192.0.2.10");
    EXPECT_EQ(r->port(), 3389);
}

TEST(Resolve, NameIsSplitAtLastColonAndLookedUp) {
    auto r = run([](worker::Runtime& rt) { return worker::resolve_server_address(rt, "localhost:3389"); });
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    EXPECT_TRUE(r->address().is_loopback());
    EXPECT_EQ(r->port(), 3389);

    // The unbracketed IPv6 loopback goes to the resolver as "::1".
    auto v6 = run([](worker::Runtime& rt) { return worker::resolve_server_address(rt, "::1:3389"); });
    ASSERT_TRUE(v6.has_value()) << v6.error().one_line();
    EXPECT_EQ(v6->address(), asio::ip::make_address("::1"));
    EXPECT_EQ(v6->port(), 3389);
}

TEST(Resolve, HostWithItsOwnPortFailsTheLookup) {
    auto r = run([](worker::Runtime& rt) { return worker::resolve_server_address(rt, "server.invalid:3390:3389"); });
    ASSERT_FALSE(r.has_value());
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

TEST(TcpConnect, RefusedPortGivesTheSystemText) {
    std::uint16_t port;
    {
        Listener l;
        port = l.port;
    }
    auto text = run([port](worker::Runtime&) {
        return [](std::uint16_t port) -> asio::awaitable<std::string> {
            auto r = co_await dial(port);
            co_return r ? std::string("connected") : r.error().one_line();
        }(port);
    });
    EXPECT_EQ(text, "TCP connect failed: Connection refused (os error 111)");
}

TEST(TlsUpgrade, BracketedAddressIsNoServerName) {
    std::atomic<bool> got_bytes{false};
    FakeServer server([&](int fd) { got_bytes = !read_some(fd, 1).empty(); });
    auto u = upgrade(server.listener.port, "[::1]");
    EXPECT_EQ(u.error, "invalid dns name");
    ::shutdown(server.listener.fd, SHUT_RDWR);
}

struct HelloCase {
    const char* server_name;
    bool sni;
};
class ClientHelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ClientHelloTest, OffersTheWorkersSettingsAndReportsEof) {
    std::vector<std::uint8_t> hello;
    FakeServer server([&](int fd) { hello = read_record(fd); });
    auto u = upgrade(server.listener.port, GetParam().server_name);
    EXPECT_EQ(u.error, "tls handshake eof");
    server.thread.join();
    ASSERT_GT(hello.size(), 43u);
    ASSERT_EQ(hello[0], 22);  // handshake
    ASSERT_EQ(hello[5], 1);   // ClientHello
    auto ext = hello_extensions(hello);

    // signature_algorithms: the 13 schemes, in order.
    const std::vector<std::uint8_t> schemes = {0x00, 0x1a, 0x02, 0x01, 0x02, 0x03, 0x04, 0x01, 0x04,
                                               0x03, 0x05, 0x01, 0x05, 0x03, 0x06, 0x01, 0x06, 0x03,
                                               0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x08, 0x07, 0x08,
                                               0x08};
    EXPECT_EQ(ext[13], schemes);
    // supported_versions: TLS 1.3 and 1.2 only.
    EXPECT_EQ(ext[43], (std::vector<std::uint8_t>{0x04, 0x03, 0x04, 0x03, 0x03}));
    // No session ticket is asked for.
    EXPECT_EQ(ext.count(35), 0u);
    // The server name indication carries DNS names only.
    EXPECT_EQ(ext.count(0), GetParam().sni ? 1u : 0u);
    if (GetParam().sni) {
        const std::string name(ext[0].begin() + 5, ext[0].end());
        EXPECT_EQ(name, GetParam().server_name);
    }
}
INSTANTIATE_TEST_SUITE_P(Names, ClientHelloTest,
                         ::testing::Values(HelloCase{"rdp.example.test", true},
                                           HelloCase{"127.0.0.1", false}, HelloCase{"::1", false}));

TEST(TlsUpgrade, AnyCertificateIsAcceptedAndItsKeyTaken) {
    auto kc = make_cert(false);
    FakeServer server([&](int fd) { serve_tls(fd, kc->cert, kc->key); });
    auto u = upgrade(server.listener.port, "rdp.example.test");
    ASSERT_EQ(u.error, "");
    // The key is the BIT STRING content: for P-256 the 65-byte uncompressed point.
    unsigned char pub[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(kc->key, "encoded-pub-key", pub, sizeof pub, &len);
    EXPECT_EQ(u.key, std::vector<std::uint8_t>(pub, pub + len));
}

TEST(TlsUpgrade, KeyBitStringWithUnusedBitsIsRefused) {
    auto kc = make_cert(true);
    auto der = der_of(kc->cert);
    const auto at = find_point_bitstring(der);
    ASSERT_NE(at, std::string::npos);
    der[at + 2] = 0x01;  // one unused bit; the point's last bit is 0, so the key is unchanged
    const unsigned char* p = der.data();
    X509* patched = d2i_X509(nullptr, &p, long(der.size()));
    ASSERT_NE(patched, nullptr);
    FakeServer server([&](int fd) { serve_tls(fd, patched, kc->key); });
    auto u = upgrade(server.listener.port, "rdp.example.test");
    EXPECT_EQ(u.error, "server public key");
    X509_free(patched);
}

TEST(TlsUpgrade, CertificateThatIsNotDerFailsWithTheReadersText) {
    FakeServer server(serve_garbage_certificate);
    auto u = upgrade(server.listener.port, "rdp.example.test");
    // The certificate reader's own text (OpenSSL's DER decoder).
    EXPECT_NE(u.error.find("asn1 encoding routines"), std::string::npos) << u.error;
}

// A server that stops in the middle of its flight leaves the client waiting for the rest and
// itself waiting for the client: the handshake gives up after its limit.
TEST(TlsUpgrade, ServerThatStallsTimesOut) {
    const std::vector<std::uint8_t> half_server_hello = {0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00};
    for (const auto& sent : {std::vector<std::uint8_t>{}, half_server_hello}) {
        FakeServer server([&](int fd) {
            read_record(fd);
            send_all(fd, sent);
            read_some(fd, 1);  // until the client gives up
        });
        auto u = upgrade(server.listener.port, "rdp.example.test", std::chrono::milliseconds(200));
        EXPECT_EQ(u.error, "timed out waiting for the server") << sent.size();
    }
}
