#pragma once
// The driver's view of the server connection during the active loop: a read half and a write
// half. The real ones sit over the RDP client stack's framed stream; tests put their own here.

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "rdp/pdu/frame.hpp"

namespace worker {

struct ServerPdu {
    rdp::pdu::Action action = rdp::pdu::Action::x224;
    std::vector<std::uint8_t> bytes;
};

// The read half of the server stream. A read that is waited for no longer keeps every byte it
// has taken in the stream's own buffer.
class ServerReader {
public:
    virtual ~ServerReader() = default;
    // One whole PDU; when the server has closed, the error ends in "not enough bytes".
    virtual boost::asio::awaitable<errors::Result<ServerPdu>> next_pdu() = 0;
};

// The write half of the server stream.
class ServerWriter {
public:
    virtual ~ServerWriter() = default;
    virtual boost::asio::awaitable<errors::Result<void>> write_all(
        std::span<const std::uint8_t> bytes) = 0;
};

// Both halves of the one server stream; the loop reads through one and writes through the
// other, one operation at a time each.
class ServerStream : public ServerReader, public ServerWriter {};

}  // namespace worker
