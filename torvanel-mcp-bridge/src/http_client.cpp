#include "http_client.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#ifndef _WIN32
#include <sys/socket.h>

#include <cerrno>
#endif

namespace bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Response heads are small; this only stops a runaway head, never a body.
constexpr std::uint32_t HEADER_LIMIT = 400 * 1024;

// Operating-system errors read "<message> (os error N)", everything else its own message.
std::string cause_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
        return "connection closed before message completed";
    }
    return ec.message();
}

// What a header value may hold: visible bytes, spaces, tabs and bytes above 0x7F.
bool valid_header_value(const std::string& v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7F);
    });
}

}  // namespace

struct Runtime::Impl {
    // Never run: the sockets made on it are used with blocking calls only.
    asio::io_context ctx{1};
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::~Runtime() = default;

errors::Result<std::unique_ptr<Runtime>> Runtime::build() {
    try {
        auto impl = std::make_unique<Impl>();
        return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
    } catch (const std::system_error& e) {
        return tv::unexpected(errors::io_error(e.code()));
    } catch (const std::exception& e) {
        return errors::fail(e.what());
    }
}

namespace {
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
};

// A kept-alive connection may have been closed by the server while it sat idle; a read that
// would block is the only sign that it is still good.
bool still_open(Connection& c) {
#ifndef _WIN32
    // One look that neither blocks nor takes a byte, where the platform has it.
    char peek;
    const auto got = ::recv(c.socket.native_handle(), &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#else
    error_code ec;
    c.socket.non_blocking(true, ec);
    if (ec) return false;
    char probe;
    c.socket.read_some(asio::buffer(&probe, 1), ec);
    const bool open = ec == asio::error::would_block;
    c.socket.non_blocking(false, ec);
    return open && !ec;
#endif
}
}  // namespace

struct HttpClient::Impl {
    explicit Impl(asio::io_context& context) : ctx(context) {}
    asio::io_context& ctx;
    std::unique_ptr<Connection> idle;  // touched only by the thread running an exchange
};

namespace {

// One POST on the client's connection, with blocking calls on the calling thread: a call
// costs the system calls of its own bytes and no wait in the reactor.
class Exchange {
public:
    Exchange(HttpClient::Impl& client, HttpRequest request) : client_(client), port_(request.port) {
        url_ = serialised_url(port_, request.target);
        req_.method(http::verb::post);
        req_.target(request.target);
        req_.version(11);
        req_.insert("host",
                    port_ == 80 ? std::string("127.0.0.1") : "127.0.0.1:" + std::to_string(port_));
        for (auto& h : request.headers) req_.insert(h.name, h.value);
        req_.insert("content-length", std::to_string(request.body.size()));
        req_.body() = std::move(request.body);
        valid_ = std::all_of(request.headers.begin(), request.headers.end(),
                             [](const HttpHeader& h) { return valid_header_value(h.value); });
    }

    HttpResult run() {
        if (!valid_) {
            return tv::unexpected(HttpFailure{
                HttpStage::send,
                errors::Error("failed to parse header value").context("builder error")});
        }
        conn_ = std::move(client_.idle);
        bool reused = conn_ && still_open(*conn_);
        if (!reused) {
            if (auto failed = connect()) return close_with(fail_send(std::move(*failed)));
        }
        for (;;) {
            error_code ec;
            http::write(conn_->socket, req_, ec);
            if (!ec) {
                ec = read_head();
                // A kept-alive connection that the server closed before it saw our request:
                // the request was never handled, so it goes out once more on a fresh one.
                const bool untouched = conn_->buffer.size() == 0 && !parser_->got_some();
                if (ec && reused && untouched &&
                    (ec == http::error::end_of_stream || ec == asio::error::connection_reset)) {
                    ec = {};
                } else if (ec) {
                    return close_with(fail_send(errors::Error(cause_text(ec))));
                } else {
                    return read_body();
                }
            } else if (!reused) {
                return close_with(fail_send(errors::Error(cause_text(ec))));
            }
            reused = false;
            if (auto failed = connect()) return close_with(fail_send(std::move(*failed)));
        }
    }

private:
    std::optional<errors::Error> connect() {
        conn_ = std::make_unique<Connection>(client_.ctx.get_executor());
        const tcp::endpoint ep(asio::ip::address_v4::loopback(), port_);
        error_code ec;
        conn_->socket.connect(ep, ec);
        if (ec) {
            return errors::Error(cause_text(ec))
                .context("tcp connect error")
                .context("error trying to connect");
        }
        error_code ignored;
        conn_->socket.set_option(tcp::no_delay(true), ignored);
        return std::nullopt;
    }

    // The head of the final answer; interim answers carry no result, and the real one follows
    // on the same connection.
    error_code read_head() {
        for (;;) {
            parser_.emplace();
            parser_->body_limit(boost::none);
            parser_->header_limit(HEADER_LIMIT);
            error_code ec;
            http::read_header(conn_->socket, conn_->buffer, *parser_, ec);
            if (ec) return ec;
            const unsigned status = parser_->get().result_int();
            if (status >= 200 || status == 101 || status < 100) return {};
        }
    }

    HttpResult read_body() {
        const unsigned status = parser_->get().result_int();
        if (status < 100 || status > 999) {
            return close_with(fail_send(errors::Error("invalid HTTP status-code parsed")));
        }
        error_code ec;
        http::read(conn_->socket, conn_->buffer, *parser_, ec);
        if (ec) {
            return close_with(tv::unexpected(HttpFailure{
                HttpStage::body,
                errors::Error(cause_text(ec)).context("error decoding response body")}));
        }
        auto message = parser_->release();
        // An upgraded connection no longer speaks HTTP, and bytes beyond the message are not ours
        // to interpret: neither kind of connection is kept.
        if (message.keep_alive() && message.result_int() != 101 && conn_->buffer.size() == 0)
            client_.idle = std::move(conn_);
        return close_with(
            HttpReply{static_cast<std::uint16_t>(message.result_int()), std::move(message.body())});
    }

    HttpResult fail_send(errors::Error cause) {
        return tv::unexpected(
            HttpFailure{HttpStage::send,
                        std::move(cause).context("error sending request for url (" + url_ + ")")});
    }

    // A connection that was not handed back to the client is closed with the exchange.
    HttpResult close_with(HttpResult result) {
        if (conn_) {
            error_code ignored;
            conn_->socket.close(ignored);
            conn_.reset();
        }
        return result;
    }

    HttpClient::Impl& client_;
    std::uint16_t port_;
    std::string url_;
    http::request<http::string_body> req_;
    bool valid_ = true;
    std::unique_ptr<Connection> conn_;
    std::optional<http::response_parser<http::string_body>> parser_;
};

}  // namespace

HttpClient::HttpClient(Runtime& runtime) : impl_(std::make_shared<Impl>(runtime.impl().ctx)) {}

HttpResult HttpClient::post(HttpRequest request) const {
    return Exchange(*impl_, std::move(request)).run();
}

std::string serialised_url(std::uint16_t port, const std::string& target) {
    std::string url = "http://127.0.0.1";
    if (port != 80) url += ":" + std::to_string(port);
    url += target;
    return url;
}

}  // namespace bridge
