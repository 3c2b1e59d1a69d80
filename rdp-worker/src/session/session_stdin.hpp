#pragma once
// The stdin line reader: standard input behind a buffer of STDIN_BUFFER_SIZE bytes, read one
// line at a time. The handshake and the active loop share one reader, so lines the host wrote
// while the connection was being made wait in its buffer (or in the pipe) and come in order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/expected.hpp"
#include "main/runtime.hpp"

namespace worker {

inline constexpr std::size_t STDIN_BUFFER_SIZE = 8192;

class StdinLineReader {
public:
    // Reads descriptor `fd` (standard input unless a test gives a pipe).
    explicit StdinLineReader(Runtime& rt, int fd = 0) : rt_(&rt), fd_(fd) {
        buffer_.reserve(STDIN_BUFFER_SIZE);
    }

    // Appends the bytes up to and including the next LF, or up to the end of input, to
    // `line` and returns how many it appended; 0 means the input has ended. A line longer
    // than the buffer is read whole. Fails with the read's error, or with "stream did not
    // contain valid UTF-8" when the line's bytes are not UTF-8 (they are then dropped).
    //
    // The read itself runs off the runtime thread. Callers never abandon a call: a caller
    // that waits for something else meanwhile keeps the call pending and takes its result
    // later, so no byte is ever lost.
    boost::asio::awaitable<tv::expected<std::size_t, std::error_code>> read_line(std::string& line);

private:
    // Refills the buffer with one read of at most STDIN_BUFFER_SIZE bytes; false at the end
    // of input.
    boost::asio::awaitable<tv::expected<bool, std::error_code>> fill();

    Runtime* rt_;
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

}  // namespace worker
