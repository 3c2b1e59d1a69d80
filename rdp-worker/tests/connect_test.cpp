// The connect sequence's own steps (address, resolver, TCP, server names) and the TLS upgrade,
// against servers on loopback that this test runs itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "session/connect.hpp"
#include "session/tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using worker::connector_server_name;
using worker::parse_socket_address;

namespace {

// The fake servers write to connections the client may already have closed.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context ctx;
    auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
    ctx.run();
    return future.get();
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 4);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// A server thread that serves one connection with `serve` and is joined on destruction.
struct FakeServer {
    Listener listener;
    std::thread thread;
    explicit FakeServer(std::function<void(int)> serve) {
        thread = std::thread([this, serve = std::move(serve)] {
            int c = listener.accept();
            if (c < 0) return;
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve(c);
            ::close(c);
        });
    }
    ~FakeServer() {
        ::shutdown(listener.fd, SHUT_RDWR);
        thread.join();
    }
};

asio::awaitable<errors::Result<tcp::socket>> dial(std::uint16_t port) {
    co_return co_await worker::open_connection(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

// The upgrade over a fresh connection to the fake server: the error text, or "" and the key.
struct Upgrade {
    std::string error;
    std::vector<std::uint8_t> key;
};
Upgrade upgrade(std::uint16_t port, std::string server_name) {
    return run([](std::uint16_t port, std::string name) -> asio::awaitable<Upgrade> {
        auto socket = co_await dial(port);
        if (!socket) co_return Upgrade{socket.error().one_line(), {}};
        auto tls = co_await worker::tls_connect(std::move(*socket), std::move(name));
        if (!tls) co_return Upgrade{tls.error().one_line(), {}};
        auto key = worker::server_public_key(tls->certificate.get());
        if (!key) co_return Upgrade{key.error().one_line(), {}};
        co_return Upgrade{"", std::move(*key)};
    }(port, std::move(server_name)));
}

std::vector<std::uint8_t> read_some(int fd, std::size_t want) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    while (out.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Reads one TLS record of the handshake (the ClientHello) whole.
std::vector<std::uint8_t> read_record(int fd) {
    auto head = read_some(fd, 5);
    if (head.size() < 5) return head;
    std::size_t len = (std::size_t(head[3]) << 8) | head[4];
    while (head.size() < 5 + len) {
        auto more = read_some(fd, 5 + len - head.size());
        if (more.empty()) break;
        head.insert(head.end(), more.begin(), more.end());
    }
    return head;
}

void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += std::size_t(n);
    }
}

// The extensions of a ClientHello record, by type.
std::map<std::uint16_t, std::vector<std::uint8_t>> hello_extensions(const std::vector<std::uint8_t>& rec) {
    std::map<std::uint16_t, std::vector<std::uint8_t>> out;
    std::size_t p = 5 + 4 + 2 + 32;  // record header, handshake header, version, random
    auto u16 = [&](std::size_t at) { return std::size_t(rec.at(at) << 8 | rec.at(at + 1)); };
    p += 1 + rec.at(p);          // session id
    p += 2 + u16(p);             // cipher suites
    p += 1 + rec.at(p);          // compression methods
    const std::size_t end = p + 2 + u16(p);
    p += 2;
    while (p + 4 <= end) {
        const auto type = static_cast<std::uint16_t>(u16(p));
        const std::size_t len = u16(p + 2);
        out[type] = std::vector<std::uint8_t>(rec.begin() + long(p + 4), rec.begin() + long(p + 4 + len));
        p += 4 + len;
    }
    return out;
}

// --- certificates made here -------------------------------------------------------------

struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~KeyAndCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A self-signed P-256 certificate. With `even_y` the key is drawn until its point ends in an
// even byte, so that a BIT STRING declaring one unused bit still decodes to the same key.
std::unique_ptr<KeyAndCert> make_cert(bool even_y) {
    auto kc = std::make_unique<KeyAndCert>();
    for (;;) {
        EVP_PKEY_free(kc->key);
        kc->key = EVP_EC_gen("P-256");
        unsigned char pub[65];
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(kc->key, "encoded-pub-key", pub, sizeof pub, &len);
        if (!even_y || (len == 65 && (pub[64] & 1) == 0)) break;
    }
    kc->cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(kc->cert), 7);
    // Expired and for another name: neither matters to the worker.
    X509_gmtime_adj(X509_getm_notBefore(kc->cert), -3600L * 24 * 30);
    X509_gmtime_adj(X509_getm_notAfter(kc->cert), -3600L * 24);
    X509_NAME* name = X509_get_subject_name(kc->cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("elsewhere.invalid"), -1, -1, 0);
    X509_set_issuer_name(kc->cert, name);
    X509_set_pubkey(kc->cert, kc->key);
    X509_sign(kc->cert, kc->key, EVP_sha256());
    return kc;
}

std::vector<std::uint8_t> der_of(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The subjectPublicKey BIT STRING header of a P-256 key: tag, length 66, unused bits 0, then
// the uncompressed point marker.
std::size_t find_point_bitstring(const std::vector<std::uint8_t>& der) {
    const std::uint8_t pattern[] = {0x03, 0x42, 0x00, 0x04};
    auto it = std::search(der.begin(), der.end(), std::begin(pattern), std::end(pattern));
    return it == der.end() ? std::string::npos : std::size_t(it - der.begin());
}

// Serves one TLS handshake (then idles until the client goes) with `cert` and `key`.
void serve_tls(int fd, X509* cert, EVP_PKEY* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        char buf[64];
        SSL_read(ssl, buf, sizeof buf);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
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
    auto r = run(worker::resolve_server_address("192.0.2.10:3389"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address().to_string(), "192.0.2.10");
    EXPECT_EQ(r->port(), 3389);
}

TEST(Resolve, NameIsSplitAtLastColonAndLookedUp) {
    auto r = run(worker::resolve_server_address("localhost:3389"));
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    EXPECT_TRUE(r->address().is_loopback());
    EXPECT_EQ(r->port(), 3389);

    // The unbracketed IPv6 loopback goes to the resolver as "::1".
    auto v6 = run(worker::resolve_server_address("::1:3389"));
    ASSERT_TRUE(v6.has_value()) << v6.error().one_line();
    EXPECT_EQ(v6->address(), asio::ip::make_address("::1"));
    EXPECT_EQ(v6->port(), 3389);
}

TEST(Resolve, HostWithItsOwnPortFailsTheLookup) {
    auto r = run(worker::resolve_server_address("server.invalid:3390:3389"));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().one_line();
    EXPECT_EQ(r.error().outermost(), "DNS lookup failed");
}

TEST(TcpConnect, RefusedPortGivesTheSystemText) {
    std::uint16_t port;
    {
        Listener l;
        port = l.port;
    }
    auto text = run([](std::uint16_t port) -> asio::awaitable<std::string> {
        auto r = co_await dial(port);
        co_return r ? std::string("connected") : r.error().one_line();
    }(port));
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
    server.thread = std::thread([] {});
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
    // A TLS 1.2 server, written out by hand, whose Certificate message holds one
    // "certificate" of garbage bytes.
    FakeServer server([&](int fd) {
        auto hello = read_record(fd);
        if (hello.size() < 44) return;
        std::vector<std::uint8_t> hs;
        auto put24 = [&](std::size_t v) {
            hs.push_back(std::uint8_t(v >> 16));
            hs.push_back(std::uint8_t(v >> 8));
            hs.push_back(std::uint8_t(v));
        };
        // ServerHello: TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256, secure renegotiation.
        std::vector<std::uint8_t> sh = {0x03, 0x03};
        for (int i = 0; i < 32; ++i) sh.push_back(std::uint8_t(i + 1));
        sh.push_back(0);
        sh.insert(sh.end(), {0xc0, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00});
        hs.push_back(2);
        put24(sh.size());
        hs.insert(hs.end(), sh.begin(), sh.end());
        const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05, 0xde, 0xad};
        hs.push_back(11);
        put24(garbage.size() + 6);
        put24(garbage.size() + 3);
        put24(garbage.size());
        hs.insert(hs.end(), garbage.begin(), garbage.end());
        std::vector<std::uint8_t> rec = {22, 0x03, 0x03, std::uint8_t(hs.size() >> 8),
                                         std::uint8_t(hs.size())};
        rec.insert(rec.end(), hs.begin(), hs.end());
        send_all(fd, rec);
        read_some(fd, 1);
    });
    auto u = upgrade(server.listener.port, "rdp.example.test");
    // The certificate reader's own text (OpenSSL's DER decoder).
    EXPECT_NE(u.error.find("asn1 encoding routines"), std::string::npos) << u.error;
}
