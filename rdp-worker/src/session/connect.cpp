#include "session/connect.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/session_blocking.hpp"

namespace worker {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
    const std::string s(text);
    in_addr a{};
    if (s.find('\0') != std::string::npos || inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &a, 4);
    return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
    const std::string s(text);
    in6_addr a{};
    if (s.find('\0') != std::string::npos || inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a, 16);
    return asio::ip::address_v6(bytes);
}

std::string v6_text(const asio::ip::address_v6& address) {
    in6_addr a{};
    const auto bytes = address.to_bytes();
    std::memcpy(&a, bytes.data(), 16);
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

struct Lookup {
    int status = 0;
    int system_errno = 0;
    std::vector<tcp::endpoint> endpoints;
};

Lookup system_lookup(const std::string& host, const std::string& port) {
    Lookup out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    out.status = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (out.status == EAI_SYSTEM) out.system_errno = errno;
    if (out.status != 0) return out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            tcp::endpoint ep;
            std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
            out.endpoints.push_back(ep);
        }
    }
    freeaddrinfo(list);
    return out;
}

}  // namespace

std::string address_text(std::string_view host, std::uint16_t port) {
    std::string text(host);
    text += ':';
    text += std::to_string(port);
    return text;
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    const std::string_view ip = text.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
        std::string_view inner = ip.substr(1, ip.size() - 2);
        unsigned long scope = 0;
        if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
            const std::string_view zone = inner.substr(pct + 1);
            auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
            if (zone.empty() || ec != std::errc() || end != zone.data() + zone.size() ||
                scope > 0xFFFFFFFFul) {
                return std::nullopt;
            }
            inner = inner.substr(0, pct);
        }
        auto v6 = parse_v6(inner);
        if (!v6) return std::nullopt;
        v6->scope_id(scope);
        return tcp::endpoint(*v6, *port);
    }
    if (auto v4 = parse_v4(ip)) return tcp::endpoint(*v4, *port);
    return std::nullopt;
}

asio::awaitable<errors::Result<tcp::endpoint>> resolve_server_address(std::string address) {
    if (auto literal = parse_socket_address(address)) co_return *literal;

    const auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    if (colon == std::string::npos || !parse_port(port)) {
        co_return tv::unexpected(errors::Error("invalid socket address").context("DNS lookup failed"));
    }
    // A named callable: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto call = [host = std::move(host), port = std::move(port)] { return system_lookup(host, port); };
    Lookup lookup = co_await run_blocking(std::move(call));
    if (lookup.status != 0) {
        std::string text;
        if (lookup.status == EAI_SYSTEM) {
            text = errors::io_error_text(std::error_code(lookup.system_errno, std::system_category()));
        } else {
            text = std::string("failed to lookup address information: ") + gai_strerror(lookup.status);
        }
        co_return tv::unexpected(errors::Error(std::move(text)).context("DNS lookup failed"));
    }
    // Only the first address is ever dialled.
    if (lookup.endpoints.empty()) co_return errors::fail("DNS returned no addresses");
    co_return lookup.endpoints.front();
}

asio::awaitable<errors::Result<tcp::socket>> open_connection(tcp::endpoint server) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return tv::unexpected(
            errors::Error(errors::io_error_text(std::error_code(ec))).context("TCP connect failed"));
    }
    co_return std::move(socket);
}

std::string connector_server_name(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    if (auto address = parse_socket_address(host)) {
        const auto ip = address->address();
        return ip.is_v6() ? v6_text(ip.to_v6()) : ip.to_string();
    }
    if (parse_v6(host)) return std::string(host);
    return std::string(host.substr(0, host.rfind(':')));
}

}  // namespace worker
