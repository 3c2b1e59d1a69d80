#pragma once
// A byte stream behind a small virtual interface, so that the framed stream (and whoever holds
// one) does not depend on the concrete stream type: TCP for the negotiation, TLS afterwards.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace rdp::io {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte into `buffer` and returns how many; on a failure or at the end
    // of the stream returns 0 and sets `ec` (end of stream: boost::asio::error::eof, or the
    // TLS stream's truncation error).
    virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer,
                                                          std::error_code& ec) = 0;
    // Writes all of `data`; sets `ec` on a failure.
    virtual boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data,
                                                   std::error_code& ec) = 0;
    // Closes the stream; later operations fail.
    virtual void close() noexcept = 0;
};

}  // namespace rdp::io
