#include "session/connect.hpp"

#include <charconv>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rdp/connector/connector.hpp"
#include "rdp/io/asio_streams.hpp"
#include "rdp/io/connect.hpp"
#include "rdp/io/framed_stream.hpp"
#include "session/kdc_client.hpp"
#include "session/name_lookup.hpp"
#include "session/tls.hpp"
#include "session/connector_config.hpp"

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
        auto v6 = parse_ipv6(inner);
        if (!v6) return std::nullopt;
        v6->scope_id(scope);
        return tcp::endpoint(*v6, *port);
    }
    if (auto v4 = parse_ipv4(ip)) return tcp::endpoint(*v4, *port);
    return std::nullopt;
}

asio::awaitable<errors::Result<tcp::endpoint>> resolve_server_address(Runtime& rt,
                                                                      std::string address) {
    if (auto literal = parse_socket_address(address)) co_return *literal;

    const auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    if (colon == std::string::npos || !parse_port(port)) {
        co_return tv::unexpected(
            errors::Error("invalid socket address").context("DNS lookup failed"));
    }
    // A named callable: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto call = [host = std::move(host), port = std::move(port)] {
        return system_lookup(host, port);
    };
    auto lookup = co_await run_blocking(rt, std::move(call));
    if (!lookup) co_return tv::unexpected(std::move(lookup).error().context("DNS lookup failed"));
    // Only the first address is ever dialled.
    if (lookup->empty()) co_return errors::fail("DNS returned no addresses");
    co_return lookup->front();
}

asio::awaitable<errors::Result<tcp::socket>> open_connection(tcp::endpoint server) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return tv::unexpected(errors::io_error(ec).context("TCP connect failed"));
    }
    co_return std::move(socket);
}

std::string connector_server_name(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    if (auto address = parse_socket_address(host)) {
        const auto ip = address->address();
        return ip.is_v6() ? ipv6_text(ip.to_v6()) : ip.to_string();
    }
    if (parse_ipv6(host)) return std::string(host);
    return std::string(host.substr(0, host.rfind(':')));
}

namespace {

rdp::ClientAddress client_address_of(const tcp::endpoint& local) {
    const auto ip = local.address();
    return rdp::ClientAddress{ip.is_v6() ? ipv6_text(ip.to_v6()) : ip.to_string(), local.port(),
                              ip.is_v6()};
}

// The active loop's two halves over the framed TLS stream.
class FramedServerStream final : public ServerStream {
public:
    explicit FramedServerStream(rdp::io::FramedStream stream) {
        auto [reader, writer] = std::move(stream).split();
        reader_.emplace(std::move(reader));
        writer_.emplace(std::move(writer));
    }

    asio::awaitable<errors::Result<ServerPdu>> next_pdu() override {
        auto pdu = co_await reader_->next_pdu(rdp::pdu::PduHint::x224_or_fastpath());
        if (!pdu) co_return tv::unexpected(pdu.error().to_error());
        const auto action = rdp::pdu::pdu_action(pdu->front());
        co_return ServerPdu{action, std::move(*pdu)};
    }

    asio::awaitable<errors::Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
        auto written = co_await writer_->write_all(bytes);
        if (!written) co_return tv::unexpected(written.error().to_error());
        co_return errors::Result<void>{};
    }

private:
    std::optional<rdp::io::FramedReader> reader_;
    std::optional<rdp::io::FramedWriter> writer_;
};

errors::Error step_error(const rdp::StackError& e, std::string context) {
    return e.to_error().context(std::move(context));
}

}  // namespace

asio::awaitable<errors::Result<ServerConnection>> connect_session(Runtime& rt,
                                                                  const command::Connect& connect) {
    // 1 to 3: the one address that is dialled.
    auto server = co_await resolve_server_address(rt, address_text(connect.host, connect.port));
    if (!server) co_return tv::unexpected(std::move(server).error());

    // 4, 5: one TCP connection, and its local address for the client info.
    auto socket = co_await open_connection(*server);
    if (!socket) co_return tv::unexpected(std::move(socket).error());
    boost::system::error_code ec;
    const tcp::endpoint local = socket->local_endpoint(ec);
    if (ec) {
        co_return tv::unexpected(errors::io_error(ec).context("local_addr"));
    }

    // 6 to 8: the settings, the server's name for the authentication library, the connector.
    rdp::ConnectorSettings settings = build_connector_config(
        connect.username, connect.password, connect.domain, connect.width, connect.height,
        connect.enable_credssp);
    std::string server_name = connector_server_name(connect.host);
    rdp::RdpConnector connector(std::move(settings), client_address_of(local));

    // 9: the negotiation in the clear.
    rdp::io::FramedStream clear(rdp::io::make_stream(std::move(*socket)));
    if (auto begun = co_await rdp::io::begin_connect(clear, connector); !begun) {
        co_return tv::unexpected(step_error(begun.error(), "pre-TLS negotiation failed"));
    }

    // 10, 11: the bare TCP stream, and the bytes the negotiation read past its last PDU, which
    // do not go through TLS.
    auto parts = std::move(clear).into_inner();
    auto* tcp_stream = dynamic_cast<rdp::io::TcpStream*>(parts.stream.get());
    if (tcp_stream == nullptr) throw std::logic_error("negotiation stream is not TCP");
    auto tls = co_await tls_connect(std::move(*tcp_stream).release(), connect.host);
    if (!tls) co_return tv::unexpected(std::move(tls).error().context("TLS upgrade failed"));

    // 12: the key CredSSP binds to.
    auto public_key = server_public_key(tls->certificate.get());
    if (!public_key) co_return tv::unexpected(std::move(public_key).error());
    tls->certificate.reset();

    // 13 to 15: the rest of the sequence over TLS.
    rdp::io::mark_security_upgraded(connector);
    rdp::io::FramedStream secure(rdp::io::make_stream(std::move(*tls->stream)),
                                 std::move(parts.unread));
    KdcNetworkClient kdc(rt.blocking.get_executor());
    rdp::io::SystemKdcLocator kdc_locator(rt.blocking.get_executor());
    auto result = co_await rdp::io::finish_connect(secure, std::move(connector), kdc, kdc_locator,
                                                   std::move(server_name), std::move(*public_key));
    if (!result) co_return tv::unexpected(step_error(result.error(), "RDP finalize failed"));

    // 16.
    co_return ServerConnection{*result, std::make_shared<FramedServerStream>(std::move(secure))};
}

}  // namespace worker
