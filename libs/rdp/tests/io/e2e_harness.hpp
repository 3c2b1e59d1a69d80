#pragma once
// The end-to-end harness: starts a real server with a script of tests/e2e/servers, connects to
// it over TCP, negotiates, upgrades to TLS without verifying the certificate, takes the
// certificate's public key and finishes the connection sequence.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "io/io_util.hpp"
#include "rdp/io/connect.hpp"
#include "test_support/server_scripts.hpp"

namespace rdp::test {

using test_support::start_servers;
using test_support::stop_servers;

// No KDC anywhere: the logon runs NTLM whatever this machine's Kerberos setup says.
struct NoKdc : io::NetworkClient, io::KdcLocator {
    boost::asio::awaitable<StackResult<std::vector<std::uint8_t>>> send(
        const auth::KdcRequest&) override {
        co_return stack_fail("KDC", StackErrorKind::general);
    }
    boost::asio::awaitable<std::optional<auth::KdcLocation>> locate(
        const auth::KdcLookup&) override {
        co_return std::nullopt;
    }
};

struct Connected {
    ConnectionResult result;
    std::unique_ptr<io::FramedStream> stream;
};

// The whole connection up to the connected state.
inline boost::asio::awaitable<StackResult<Connected>> connect_over_tls(ConnectorSettings settings,
                                                                       std::uint16_t port) {
    namespace ssl = boost::asio::ssl;
    using boost::asio::ip::tcp;
    auto ex = co_await boost::asio::this_coro::executor;
    tcp::socket socket(ex);
    co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                  boost::asio::use_awaitable);
    const auto local = socket.local_endpoint();
    RdpConnector connector(std::move(settings),
                           ClientAddress{local.address().to_string(), local.port(), false});
    io::FramedStream plain(io::make_stream(std::move(socket)));
    auto begun = co_await io::begin_connect(plain, connector);
    if (!begun) co_return tv::unexpected(std::move(begun).error());
    auto parts = std::move(plain).into_inner();
    auto tcp_socket = std::move(static_cast<io::TcpStream&>(*parts.stream)).release();

    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_OFF);
    ssl::stream<tcp::socket> tls(std::move(tcp_socket), ctx);
    co_await tls.async_handshake(ssl::stream_base::client, boost::asio::use_awaitable);
    X509* cert = SSL_get1_peer_certificate(tls.native_handle());
    if (!cert) co_return stack_fail("TLS", StackErrorKind::general);
    const unsigned char* key = nullptr;
    int key_len = 0;
    X509_PUBKEY_get0_param(nullptr, &key, &key_len, nullptr, X509_get_X509_PUBKEY(cert));
    std::vector<std::uint8_t> public_key(key, key + key_len);
    X509_free(cert);

    io::mark_security_upgraded(connector);
    auto secured = std::make_unique<io::FramedStream>(io::make_stream(std::move(tls)),
                                                      std::move(parts.unread));
    NoKdc kdc;
    auto result = co_await io::finish_connect(*secured, std::move(connector), kdc, kdc,
                                              std::string("127.0.0.1"), std::move(public_key));
    if (!result) co_return tv::unexpected(std::move(result).error());
    co_return Connected{*result, std::move(secured)};
}

}  // namespace rdp::test
