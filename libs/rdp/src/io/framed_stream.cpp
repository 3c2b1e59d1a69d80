/*
 * Splits an RDP byte stream into whole PDUs. FramedReader keeps a byte buffer, asks find_pdu_size
 * how long the next PDU of the hinted kind is, and reads 16 KiB chunks until that many bytes are
 * buffered. FramedWriter writes whole buffers. Both share one StreamHolder through a shared_ptr,
 * so a FramedStream can be split into its reader and writer, or taken apart into the stream and
 * its unread bytes.
 */
#include "rdp/io/framed_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.hpp"
#include "rdp/pdu/decode.hpp"

namespace rdp::io {

namespace {

constexpr std::string_view TARGET = "rdp::io::framed";
constexpr std::size_t CHUNK = 16 * 1024;

// A plain end of file and a TLS stream cut off without shutdown both mean the peer is gone. They
// are reported as not enough bytes rather than as I/O errors.
bool is_end_of_stream(const std::error_code& ec) {
    const boost::system::error_code eof = boost::asio::error::eof;
    const boost::system::error_code truncated = boost::asio::ssl::error::stream_truncated;
    return ec == std::error_code(eof) || ec == std::error_code(truncated);
}

tv::unexpected<StackError> read_failed(errors::Error cause) {
    return stack_fail("read frame by hint", StackErrorKind::custom, {}, std::move(cause));
}

// Cancellation is reported as operation_aborted, in the same read-error form as other failures.
tv::unexpected<StackError> aborted() {
    const boost::system::error_code e = boost::asio::error::operation_aborted;
    return read_failed(errors::io_error(std::error_code(e)));
}

}  // namespace

FramedReader::FramedReader(std::shared_ptr<detail::StreamHolder> stream,
                           std::vector<std::uint8_t> buffered)
    : stream_(std::move(stream)), buffer_(std::move(buffered)) {}

boost::asio::awaitable<StackResult<std::vector<std::uint8_t>>> FramedReader::next_pdu(
    pdu::PduHint hint) {
    auto cancelled = [&]() -> boost::asio::awaitable<bool> {
        auto state = co_await boost::asio::this_coro::cancellation_state;
        co_return state.cancelled() != boost::asio::cancellation_type::none;
    };
    for (;;) {
        // Errors from find_pdu_size end the read. An empty inner value means too few bytes are
        // buffered to know the size yet.
        auto size = pdu::find_pdu_size(hint, buffer_);
        if (!size) co_return tv::unexpected(std::move(size).error());
        // For example, with a 20-byte buffer and a 12-byte PDU, the first 12 bytes are returned
        // and 8 stay buffered for the next call.
        if (*size && **size <= buffer_.size()) {
            std::vector<std::uint8_t> pdu(buffer_.begin(), buffer_.begin() + **size);
            buffer_.erase(buffer_.begin(), buffer_.begin() + **size);
            logging::event(logging::Level::trace, TARGET, "read PDU", {{"size", pdu.size()}});
            co_return pdu;
        }
        // Checked before reading, so a cancelled caller never starts another read.
        if (co_await cancelled()) co_return aborted();
        // The chunk is allocated on first use and reused for every later read.
        if (chunk_.empty()) chunk_.resize(CHUNK);
        std::error_code ec;
        std::size_t n = 0;
        try {
            n = co_await stream_->stream->read_some(chunk_, ec);
        } catch (const boost::system::system_error& e) {
            // A cancelled coroutine may be refused its next operation by Asio itself.
            ec = e.code();
        }
        // Whatever arrived is kept, even when the call ends here.
        buffer_.insert(buffer_.end(), chunk_.begin(), chunk_.begin() + std::ptrdiff_t(n));
        // A short read with an error still had its bytes appended above, but the call fails either
        // way.
        if (ec) {
            if (is_end_of_stream(ec))
                co_return read_failed(errors::Error(std::string(pdu::NOT_ENOUGH_BYTES)));
            co_return read_failed(errors::io_error(ec));
        }
        // Checked again after the read, so a cancellation that arrived during the read is honoured
        // before parsing.
        if (co_await cancelled()) co_return aborted();
    }
}

boost::asio::awaitable<StackResult<void>> FramedWriter::write_all(
    std::span<const std::uint8_t> data) {
    std::error_code ec;
    // Exceptions from the write are turned into the same error code path as reported failures.
    try {
        co_await stream_->stream->write_all(data, ec);
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        co_return stack_fail("write all", StackErrorKind::custom, {}, errors::io_error(ec));
    }
    logging::event(logging::Level::trace, TARGET, "wrote", {{"size", data.size()}});
    co_return StackResult<void>{};
}

FramedStream::FramedStream(std::unique_ptr<ByteStream> stream, std::vector<std::uint8_t> buffered)
    : stream_(std::make_shared<detail::StreamHolder>(detail::StreamHolder{std::move(stream)})),
      reader_(stream_, std::move(buffered)),
      writer_(stream_) {}

// Takes the unread bytes from the reader before moving the stream out, so nothing already read is
// lost.
FramedStream::Parts FramedStream::into_inner() && {
    auto unread = std::move(reader_).take_buffered();
    return Parts{std::move(stream_->stream), std::move(unread)};
}

// The reader keeps its buffer, and both halves still share the one stream.
std::pair<FramedReader, FramedWriter> FramedStream::split() && {
    return {std::move(reader_), std::move(writer_)};
}

}  // namespace rdp::io
