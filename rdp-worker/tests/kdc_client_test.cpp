// The KDC carrier against fake KDCs on loopback: framing over TCP and UDP, refusals that never
// touch the network, address order, and the texts of every failure.

#include "session/kdc_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "errors/testing/matchers.hpp"

namespace {

using errors::testing::Succeeded;

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(std::uint8_t(b));
    return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes filled(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(seed + i * 7);
    return out;
}

// A listening or bound socket on 127.0.0.1 with a port the system chose.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    Socket(int type, const char* address = "127.0.0.1", std::uint16_t want_port = 0) {
        fd = ::socket(AF_INET, type, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(want_port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        if (type == SOCK_STREAM) ::listen(fd, 8);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// A TCP KDC that takes one request per connection and answers with the given pieces, pausing
// between them so that the client sees them in separate reads, then closes.
class FakeTcpKdc {
public:
    explicit FakeTcpKdc(std::vector<Bytes> pieces, std::size_t expect = 0, bool answer = true)
        : pieces_(std::move(pieces)), expect_(expect), answer_(answer) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeTcpKdc() {
        stop_ = true;
        ::shutdown(listener_.fd, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port; }
    Bytes received() const { return received_; }
    int accepted() const { return accepted_; }

private:
    void run() {
        while (!stop_) {
            int c = ::accept(listener_.fd, nullptr, nullptr);
            if (c < 0) return;
            ++accepted_;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            received_.clear();
            std::uint8_t buf[4096];
            while (received_.size() < expect_) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                received_.insert(received_.end(), buf, buf + n);
            }
            if (!answer_) {
                while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
                }
            }
            for (const auto& p : pieces_) {
                ::send(c, p.data(), p.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(5ms);
            }
            ::close(c);
        }
    }

    Socket listener_{SOCK_STREAM};
    std::vector<Bytes> pieces_;
    std::size_t expect_;
    bool answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    Bytes received_;
    std::thread thread_;
};

// A UDP KDC that answers each datagram with `reply` (or never, when it is empty and `silent`).
class FakeUdpKdc {
public:
    explicit FakeUdpKdc(Bytes reply, bool silent = false)
        : reply_(std::move(reply)), silent_(silent) {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeUdpKdc() {
        stop_ = true;
        ::shutdown(sock_.fd, SHUT_RDWR);
        // A datagram to ourselves wakes the receive on systems where shutdown does not.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(sock_.port);
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::close(s);
        thread_.join();
    }
    std::uint16_t port() const { return sock_.port; }
    Bytes received() const { return received_; }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(sock_.fd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0 || stop_) return;
            received_.assign(buf.begin(), buf.begin() + n);
            if (silent_) continue;
            ::sendto(sock_.fd, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
        }
    }

    Socket sock_{SOCK_DGRAM};
    Bytes reply_;
    bool silent_;
    std::atomic<bool> stop_{false};
    Bytes received_;
    std::thread thread_;
};

auth::KdcRequest request(auth::KdcTransport transport, std::optional<std::string> host,
                         std::optional<std::uint16_t> port, Bytes data = bytes({1, 2, 3, 4, 5})) {
    auth::KdcRequest r;
    r.transport = transport;
    r.url.scheme = transport == auth::KdcTransport::udp ? "udp" : "tcp";
    r.url.host = std::move(host);
    r.url.port = port;
    r.data = std::move(data);
    return r;
}

class KdcClient : public ::testing::Test {
protected:
    // Runs one send to completion; the lookups run on a pool of their own as in the worker.
    rdp::StackResult<Bytes> send(const auth::KdcRequest& r,
                                 std::chrono::milliseconds limit = 5000ms) {
        worker::KdcNetworkClient client(pool_.get_executor(), limit, lookup_);
        asio::io_context io;
        auto fut = asio::co_spawn(io, client.send(r), asio::use_future);
        io.run();
        return fut.get();
    }
    std::string error_text(const auth::KdcRequest& r, std::chrono::milliseconds limit = 5000ms) {
        auto result = send(r, limit);
        if (result) return "(success)";
        EXPECT_FALSE(result.error().cause.has_value());
        return result.error().text();
    }
    // Every name resolves to `addresses`, in that order; counts the lookups.
    void resolve_to(std::vector<std::string> addresses) {
        lookup_ = [this, addresses](const std::string&) {
            ++lookups_;
            std::vector<asio::ip::address> out;
            for (const auto& a : addresses) out.push_back(asio::ip::make_address(a));
            return tv::expected<std::vector<asio::ip::address>, std::error_code>(out);
        };
    }

    asio::thread_pool pool_{1};
    worker::KdcNetworkClient::Lookup lookup_;
    std::atomic<int> lookups_{0};
};

TEST_F(KdcClient, RefusalsComeBeforeAnyNetworkUse) {
    resolve_to({"127.0.0.1"});
    struct Case {
        auth::KdcTransport transport;
        std::optional<std::string> host;
        const char* text;
    } cases[] = {
        {auth::KdcTransport::tcp, std::nullopt, "[KDC URL missing host] general error"},
        {auth::KdcTransport::udp, "", "[KDC URL missing host] general error"},
        {auth::KdcTransport::http, std::nullopt, "[KDC URL missing host] general error"},
        {auth::KdcTransport::https, std::nullopt, "[KDC URL missing host] general error"},
        {auth::KdcTransport::https, "kdc.example.test",
         "[KDC HTTP/HTTPS transport not supported] general error"},
        {auth::KdcTransport::http, "kdc.example.test",
         "[KDC HTTP/HTTPS transport not supported] general error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(request(c.transport, c.host, 443)), c.text);
    }
    EXPECT_EQ(lookups_, 0);
}

TEST_F(KdcClient, HttpsToALiveListenerOpensNoConnection) {
    FakeTcpKdc kdc({bytes({0, 0, 0, 0})});
    EXPECT_EQ(error_text(request(auth::KdcTransport::https, "127.0.0.1", kdc.port())),
              "[KDC HTTP/HTTPS transport not supported] general error");
    EXPECT_EQ(kdc.accepted(), 0);
}

TEST_F(KdcClient, TcpReplyFraming) {
    const Bytes hello = bytes({'h', 'e', 'l', 'l', 'o'});
    const Bytes big = filled(70000);
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::optional<Bytes> reply;  // else the error text
        const char* text;
    } cases[] = {
        {"prefix split over reads",
         {bytes({0}), bytes({0, 0}), bytes({5}), bytes({'h', 'e'}), bytes({'l', 'l', 'o'})},
         bytes({0, 0, 0, 5}) + hello,
         ""},
        {"message in many pieces",
         {bytes({0, 1, 0x11, 0x70}), Bytes(big.begin(), big.begin() + 1000),
          Bytes(big.begin() + 1000, big.end())},
         bytes({0, 1, 0x11, 0x70}) + big,
         ""},
        {"bytes after the message are not read",
         {bytes({0, 0, 0, 2, 'a', 'b', 'c', 'd'})},
         bytes({0, 0, 0, 2, 'a', 'b'}),
         ""},
        {"prefix of zero", {bytes({0, 0, 0, 0, 9, 9})}, bytes({0, 0, 0, 0}), ""},
        {"close after 2 prefix bytes",
         {bytes({0, 0})},
         std::nullopt,
         "[network io] reason: early eof"},
        {"close before the message is in",
         {bytes({0, 0, 0, 9, 'a', 'b'})},
         std::nullopt,
         "[network io] reason: early eof"},
        {"close before any byte", {}, std::nullopt, "[network io] reason: early eof"},
        {"prefix above the bound",
         {bytes({0, 0x10, 0, 1})},
         std::nullopt,
         "[network io] reason: frame too large"},
        {"largest prefix",
         {bytes({0xff, 0xff, 0xff, 0xff})},
         std::nullopt,
         "[network io] reason: frame too large"},
    };
    const Bytes data = filled(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpKdc kdc(c.pieces, data.size());
        auto result = send(request(auth::KdcTransport::tcp, "127.0.0.1", kdc.port(), data));
        EXPECT_EQ(kdc.received(), data) << "the request is written unchanged";
        if (c.reply) {
            ASSERT_THAT(result, Succeeded());
            EXPECT_EQ(*result, *c.reply);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.text);
            EXPECT_FALSE(result.error().cause.has_value());
        }
    }
}

TEST_F(KdcClient, LargestAllowedPrefixIsRead) {
    const Bytes message = filled(worker::KDC_TCP_MAX_MESSAGE);
    // The fake reads the request first: closing with it unread would reset the connection
    // before the client has taken the whole reply.
    FakeTcpKdc kdc({bytes({0, 0x10, 0, 0}) + message}, 5);
    auto result = send(request(auth::KdcTransport::tcp, "127.0.0.1", kdc.port()));
    ASSERT_THAT(result, Succeeded());
    EXPECT_EQ(*result, bytes({0, 0x10, 0, 0}) + message);
}

TEST_F(KdcClient, EachRequestHasItsOwnConnection) {
    FakeTcpKdc kdc({bytes({0, 0, 0, 1, 7})}, 5);
    for (int i = 0; i < 2; ++i) {
        auto result = send(request(auth::KdcTransport::tcp, "127.0.0.1", kdc.port()));
        ASSERT_THAT(result, Succeeded());
    }
    EXPECT_EQ(kdc.accepted(), 2);
}

TEST_F(KdcClient, TcpTriesEveryAddressInOrder) {
    FakeTcpKdc kdc({bytes({0, 0, 0, 1, 7})}, 5);
    // 127.0.0.2 and 127.0.0.3 are loopback too, but nothing listens there.
    resolve_to({"127.0.0.2", "127.0.0.3", "127.0.0.1"});
    auto result = send(request(auth::KdcTransport::tcp, "kdc.example.test", kdc.port()));
    ASSERT_THAT(result, Succeeded());
    EXPECT_EQ(*result, bytes({0, 0, 0, 1, 7}));
    EXPECT_EQ(kdc.accepted(), 1);

    resolve_to({"127.0.0.2", "127.0.0.3"});
    EXPECT_EQ(error_text(request(auth::KdcTransport::tcp, "kdc.example.test", kdc.port())),
              "[KDC TCP connect] reason: Connection refused (os error 111)");
}

TEST_F(KdcClient, NameWithoutAddresses) {
    resolve_to({});
    EXPECT_EQ(error_text(request(auth::KdcTransport::tcp, "kdc.example.test", 88)),
              "[KDC TCP connect] reason: could not resolve to any address");
    EXPECT_EQ(error_text(request(auth::KdcTransport::udp, "kdc.example.test", 88)),
              "[network io] reason: could not resolve to any address");
}

TEST_F(KdcClient, LiteralAddressesAreNotLookedUp) {
    resolve_to({"127.0.0.2"});
    FakeTcpKdc kdc({bytes({0, 0, 0, 1, 7})}, 5);
    ASSERT_TRUE(send(request(auth::KdcTransport::tcp, "127.0.0.1", kdc.port())));
    EXPECT_EQ(lookups_, 0);
}

TEST_F(KdcClient, SystemResolverFindsLocalhost) {
    FakeTcpKdc kdc({bytes({0, 0, 0, 1, 7})}, 5);
    auto result = send(request(auth::KdcTransport::tcp, "localhost", kdc.port()));
    ASSERT_THAT(result, Succeeded());
    EXPECT_EQ(*result, bytes({0, 0, 0, 1, 7}));
}

TEST_F(KdcClient, PortDefaultsTo88) {
    // 127.0.0.9 rather than 127.0.0.1, so that a KDC of the machine's own cannot get in the way.
    Socket listener(SOCK_STREAM, "127.0.0.9", worker::KDC_DEFAULT_PORT);
    if (listener.fd < 0) GTEST_SKIP() << "cannot listen on port 88";
    std::thread server([&] {
        int c = ::accept(listener.fd, nullptr, nullptr);
        std::uint8_t buf[16];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, "\0\0\0\1Z", 5, MSG_NOSIGNAL);
        ::close(c);
    });
    auto result = send(request(auth::KdcTransport::tcp, "127.0.0.9", std::nullopt));
    server.join();
    ASSERT_THAT(result, Succeeded());
    EXPECT_EQ(*result, bytes({0, 0, 0, 1, 'Z'}));
}

TEST_F(KdcClient, UdpReplyFraming) {
    struct Case {
        const char* name;
        Bytes datagram;
        Bytes reply;
    } cases[] = {
        {"1,000 bytes", filled(1000), bytes({0, 0, 3, 0xE8}) + filled(1000)},
        {"empty datagram", {}, bytes({0, 0, 0, 0})},
        {"longer than the receive buffer is cut to it", filled(49000),
         bytes({0, 0, 0xBB, 0x80}) + filled(48000)},
    };
    const Bytes data = filled(120, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUdpKdc kdc(c.datagram);
        auto result = send(request(auth::KdcTransport::udp, "127.0.0.1", kdc.port(), data));
        ASSERT_THAT(result, Succeeded());
        EXPECT_EQ(*result, c.reply);
        EXPECT_EQ(kdc.received(), data) << "one datagram, unchanged";
    }
}

TEST_F(KdcClient, UdpReachesTheFirstIpv4Address) {
    FakeUdpKdc kdc(bytes({4, 2}));
    resolve_to({"::1", "127.0.0.1"});
    auto result = send(request(auth::KdcTransport::udp, "kdc.example.test", kdc.port()));
    ASSERT_THAT(result, Succeeded());
    EXPECT_EQ(*result, bytes({0, 0, 0, 2, 4, 2}));

    resolve_to({"::1"});
    const std::string text = error_text(
        request(auth::KdcTransport::udp, "kdc.example.test", kdc.port()));
    EXPECT_TRUE(text.starts_with("[network io] reason: ")) << text;
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
}

TEST_F(KdcClient, AnExchangeThatNeverEndsIsCutOff) {
    FakeUdpKdc silent_udp({}, true);
    EXPECT_EQ(error_text(request(auth::KdcTransport::udp, "127.0.0.1", silent_udp.port()), 200ms),
              "[network io] reason: KDC exchange timed out");
    FakeTcpKdc silent_tcp({}, 5, false);
    EXPECT_EQ(error_text(request(auth::KdcTransport::tcp, "127.0.0.1", silent_tcp.port()), 200ms),
              "[network io] reason: KDC exchange timed out");
}

}  // namespace
