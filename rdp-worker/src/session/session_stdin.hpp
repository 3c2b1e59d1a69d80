#pragma once
// The stdin line reader: standard input behind a buffer of STDIN_BUFFER_SIZE bytes, read one
// line at a time. The handshake and the active loop share one reader, so lines the host wrote
// while the connection was being made wait in its buffer (or in the pipe) and come in order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/expected.hpp"
#include "runtime/runtime.hpp"

namespace worker {

// Large enough that a pipe full of input comes in a handful of reads.
inline constexpr std::size_t STDIN_BUFFER_SIZE = 65536;

// The text of the line being read. It grows without copying what it already holds where the
// platform allows (a large block is moved by the system, not copied), and keeps its room
// from one line to the next.
class LineBuffer {
public:
    LineBuffer() = default;
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    std::string_view view() const noexcept { return {data_, size_}; }
    operator std::string_view() const noexcept { return view(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }
    // Drops everything from `size` on.
    void truncate(std::size_t size) noexcept {
        if (size < size_) size_ = size;
    }
    void append(const char* bytes, std::size_t n);
    // Room for `n` more bytes after the text, for commit() to add; std::bad_alloc when there
    // is no memory for it.
    char* room(std::size_t n);
    void commit(std::size_t n) noexcept { size_ += n; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Where the reads of a descriptor run.
enum class StdinReads {
    as_suited,      // on the runtime thread when the descriptor allows, else on the pool
    blocking_pool,  // always on the blocking pool
};

class StdinLineReader {
public:
    // Reads descriptor `fd` (standard input unless a test gives a pipe).
    explicit StdinLineReader(Runtime& rt, int fd = 0, StdinReads reads = StdinReads::as_suited);
    ~StdinLineReader();
    StdinLineReader(const StdinLineReader&) = delete;
    StdinLineReader& operator=(const StdinLineReader&) = delete;

    // Appends the bytes up to and including the next LF, or up to the end of input, to
    // `line` and returns how many it appended; 0 means the input has ended. A line longer
    // than the buffer is read whole. Fails with the read's error, or with "stream did not
    // contain valid UTF-8" when the line's bytes are not UTF-8 (they are then dropped).
    //
    // A pipe, a socket or a file is read on the runtime's own thread as it becomes readable;
    // anything else (a terminal, a device, every handle on Windows) on the blocking pool.
    // Callers never abandon a call: a caller that waits for something else meanwhile keeps
    // the call pending and takes its result later, so no byte is ever lost.
    boost::asio::awaitable<tv::expected<std::size_t, std::error_code>> read_line(LineBuffer& line);

    // read_line without a wait, for a line that is already whole in the buffer: its result,
    // or nothing (and nothing taken) when the line still needs a read. A burst of short lines
    // then costs no asynchronous call per line.
    std::optional<tv::expected<std::size_t, std::error_code>> read_buffered_line(LineBuffer& line);

private:
    // Refills the buffer with one read of at most STDIN_BUFFER_SIZE bytes; false at the end
    // of input.
    boost::asio::awaitable<tv::expected<bool, std::error_code>> fill();
    // One read of at most `n` bytes into `into` on the runtime thread; 0 at the end of input.
    boost::asio::awaitable<tv::expected<std::size_t, std::error_code>> read_some(char* into,
                                                                                 std::size_t n);

    // The length of the buffered bytes up to and including the next LF; 0 without an LF.
    std::size_t buffered_line_length() const noexcept;
    // Moves the next `n` buffered bytes to the end of `line`.
    void take(LineBuffer& line, std::size_t n);
    // Appends the buffered bytes up to and including the next LF; whether there was one.
    bool take_buffered(LineBuffer& line);
    // The UTF-8 check of what a read added to `line` after `start`, of which the bytes before
    // `checked` were found valid as they came (BAD_UTF8: found invalid): its length, or the
    // error with the bytes dropped.
    static constexpr std::size_t BAD_UTF8 = static_cast<std::size_t>(-1);
    static tv::expected<std::size_t, std::error_code> finish_line(LineBuffer& line,
                                                                  std::size_t start,
                                                                  std::size_t checked);

    struct Readiness;

    Runtime* rt_;
    int fd_;
    // Set when the descriptor is read as it becomes readable, on the runtime thread.
    std::unique_ptr<Readiness> readiness_;
    // Shared with a read on the blocking pool, which may outlive the reader.
    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

}  // namespace worker
