#pragma once
// The wait of one turn of the active loop: the next PDU from the server or the next line from
// the host, whichever comes first.

#include <cstddef>
#include <memory>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "session/server_stream.hpp"
#include "session/session_stdin.hpp"

namespace worker {

// The result of one wait of the active loop.
namespace event {
struct PduReady {
    ServerPdu pdu;
};
struct PduFailed {
    errors::Error error;
};
struct LineRead {
    std::size_t bytes;  // 0: end of input
};
struct LineFailed {
    std::error_code error;
};
}  // namespace event
using SessionEvent =
    std::variant<event::PduReady, event::PduFailed, event::LineRead, event::LineFailed>;

// The two sources of the active loop. Each read, once started, stays pending across turns
// until it completes; its result waits here until a turn takes it. That is how a source that
// loses a turn loses no byte: nothing is ever cancelled.
class SessionSources {
public:
    SessionSources(std::shared_ptr<ServerReader> server, std::shared_ptr<StdinLineReader> in);
    ~SessionSources();
    SessionSources(const SessionSources&) = delete;
    SessionSources& operator=(const SessionSources&) = delete;

    // The line being read: the bytes of a line not yet ended between turns; the caller
    // empties it after each complete line.
    LineBuffer& line_buffer();

    struct State;

private:
    friend boost::asio::awaitable<SessionEvent> next_session_event(SessionSources& sources);
    std::shared_ptr<State> state_;
};

// Waits for the next event: whichever source has finished, the order in which the two are
// looked at chosen at random, with equal chance, every time the wait looks.
boost::asio::awaitable<SessionEvent> next_session_event(SessionSources& sources);

}  // namespace worker
