#pragma once
// Whole-PDU reads over a byte stream. `next_pdu` reads until the PDU the hint describes is
// complete and returns it; bytes read past it stay buffered for the next call.
//
// Abandoning a read: a `next_pdu` may be cancelled through its coroutine's cancellation slot
// (for example when it loses an `||` race of boost::asio::experimental::awaitable_operators
// against another read). Nothing is lost: every byte already received stays in the buffer, a
// cancelled call never consumes a PDU (it fails with "operation aborted" instead, even when
// the PDU became complete just as the cancellation came), and the next call carries on from
// the buffer. Cancel and call again; do not keep a read in flight across turns, and never run
// two reads of one reader at once.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/io/byte_stream.hpp"
#include "rdp/pdu/frame.hpp"
#include "rdp/stack_error.hpp"

namespace rdp::io {

namespace detail {
// The stream shared by the framed stream and its halves; into_inner takes it back out.
struct StreamHolder {
    std::unique_ptr<ByteStream> stream;
};
}  // namespace detail

// The read half: the buffer and the reads.
class FramedReader {
public:
    FramedReader(std::shared_ptr<detail::StreamHolder> stream, std::vector<std::uint8_t> buffered);

    // One whole PDU as the hint frames it. Fails with context "read frame by hint", kind
    // custom: the I/O error as cause, "not enough bytes" when the stream ends before the PDU
    // is complete; or with the framing's decode error (context "frame") for a header that
    // cannot start such a PDU.
    boost::asio::awaitable<StackResult<std::vector<std::uint8_t>>> next_pdu(pdu::PduHint hint);

    // The bytes read but not consumed yet.
    std::span<const std::uint8_t> buffered() const noexcept { return buffer_; }
    std::vector<std::uint8_t> take_buffered() && { return std::move(buffer_); }

private:
    std::shared_ptr<detail::StreamHolder> stream_;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> chunk_;
};

// The write half.
class FramedWriter {
public:
    explicit FramedWriter(std::shared_ptr<detail::StreamHolder> stream)
        : stream_(std::move(stream)) {}
    // Fails with context "write all", kind custom, the I/O error as cause.
    boost::asio::awaitable<StackResult<void>> write_all(std::span<const std::uint8_t> data);

private:
    std::shared_ptr<detail::StreamHolder> stream_;
};

class FramedStream {
public:
    // A framed stream whose buffer starts with `buffered` (bytes carried over from an earlier
    // framed stream on the same connection).
    explicit FramedStream(std::unique_ptr<ByteStream> stream,
                          std::vector<std::uint8_t> buffered = {});

    boost::asio::awaitable<StackResult<std::vector<std::uint8_t>>> next_pdu(pdu::PduHint hint) {
        return reader_.next_pdu(hint);
    }
    boost::asio::awaitable<StackResult<void>> write_all(std::span<const std::uint8_t> data) {
        return writer_.write_all(data);
    }
    std::span<const std::uint8_t> buffered() const noexcept { return reader_.buffered(); }
    ByteStream& stream() noexcept { return *stream_->stream; }

    struct Parts {
        std::unique_ptr<ByteStream> stream;
        std::vector<std::uint8_t> unread;
    };
    // The stream and the bytes read but not consumed.
    Parts into_inner() &&;

    // The read and the write half over the same stream, for the active loop: both may be used
    // from one task, a write while a read waits included.
    std::pair<FramedReader, FramedWriter> split() &&;

private:
    std::shared_ptr<detail::StreamHolder> stream_;
    FramedReader reader_;
    FramedWriter writer_;
};

}  // namespace rdp::io
