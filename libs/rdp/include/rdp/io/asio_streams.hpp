#pragma once
// ByteStream over Asio streams: any socket-like stream (TCP, a local socket in tests) and the
// TLS stream over TCP. Include only where the concrete stream is made; everything else takes a
// ByteStream.

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rdp/io/byte_stream.hpp"

namespace rdp::io {

template <class Stream>
class AsioStream final : public ByteStream {
public:
    explicit AsioStream(Stream stream) : stream_(std::move(stream)) {}

    Stream& stream() noexcept { return stream_; }
    // Gives the stream back (for the TLS upgrade); this object is empty afterwards.
    Stream release() && { return std::move(stream_); }

    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer,
                                                  std::error_code& ec) override {
        boost::system::error_code bec;
        const std::size_t n = co_await stream_.async_read_some(
            boost::asio::buffer(buffer.data(), buffer.size()),
            boost::asio::redirect_error(boost::asio::use_awaitable, bec));
        ec = bec;
        co_return n;
    }
    boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data,
                                           std::error_code& ec) override {
        boost::system::error_code bec;
        co_await boost::asio::async_write(
            stream_, boost::asio::buffer(data.data(), data.size()),
            boost::asio::redirect_error(boost::asio::use_awaitable, bec));
        ec = bec;
    }
    void close() noexcept override {
        boost::system::error_code ignored;
        lowest_layer().close(ignored);
    }

private:
    auto& lowest_layer() {
        if constexpr (requires { stream_.lowest_layer(); }) {
            return stream_.lowest_layer();
        } else {
            return stream_;
        }
    }
    Stream stream_;
};

using TcpStream = AsioStream<boost::asio::ip::tcp::socket>;
using TlsStream = AsioStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

template <class Stream>
std::unique_ptr<ByteStream> make_stream(Stream s) {
    return std::make_unique<AsioStream<Stream>>(std::move(s));
}

}  // namespace rdp::io
