#pragma once
// The TLS upgrade of the server connection: the client settings the worker uses for its one
// handshake, the two server-name checks, and the server public key that CredSSP binds to.
//
// The worker does not verify the server's certificate: the host application owns every trust
// decision and gives the worker nothing to verify against. It still reads the certificate, to
// hand the server's public key to CredSSP.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "errors/error.hpp"
#include "rdp/io/connect.hpp"

using X509 = struct x509_st;

namespace worker {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

// A host name as DNS has it: ASCII labels of letters, digits, '-' and '_', 1 to 63 characters,
// no '-' at either end, at most 253 characters with one optional trailing dot, and a last
// label that is not all digits (that would be a malformed IPv4 address).
bool is_dns_name(std::string_view name);
// An IPv4 address in dotted-decimal form or an IPv6 address in its text form, without
// brackets, zone or port.
bool is_ip_literal(std::string_view name);

struct X509Free {
    void operator()(X509* cert) const noexcept;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct TlsSession {
    std::unique_ptr<TlsStream> stream;
    // The first certificate the server presented, decoded.
    X509Ptr certificate;
};

// Runs the client handshake over `socket` with the worker's TLS settings and decodes the
// server's first certificate. Fails (before any byte is sent) with "invalid dns name" when
// `server_name` is neither a DNS name nor an IP literal; with "tls handshake eof" when the
// server closes during the handshake; with "timed out waiting for the server" when the
// handshake is not done within `wait_limit` (a server that stalls in the middle of its flight
// would otherwise hold the connection for ever); with the TLS client's or the socket's error
// text; with "peer certificate is missing"; or with the certificate reader's error text.
boost::asio::awaitable<errors::Result<TlsSession>> tls_connect(
    TcpSocket socket, std::string server_name,
    std::chrono::milliseconds wait_limit = rdp::io::SERVER_WAIT_LIMIT);

// Decodes one DER certificate; the whole input must be that one certificate. Fails with the
// certificate reader's error text.
errors::Result<X509Ptr> decode_certificate(std::span<const std::uint8_t> der);

// The content of the certificate's subjectPublicKey BIT STRING (for RSA, the DER
// RSAPublicKey). Fails with "server public key" when the BIT STRING declares unused bits.
errors::Result<std::vector<std::uint8_t>> server_public_key(X509* certificate);

}  // namespace worker
