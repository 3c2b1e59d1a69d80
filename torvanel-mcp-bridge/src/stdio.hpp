#pragma once
// Blocking standard streams of the bridge. The main flow reads requests and writes answers
// with ordinary blocking calls on the process's own descriptors; nothing here is asynchronous.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace bridge {

// Reads one line at a time from a descriptor, with no bound on the length of a line.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The bytes up to and including the next "\n", or up to the end of input; an empty
    // string once the input has ended. Failures: the I/O error's text of a failed read, or
    // "stream did not contain valid UTF-8".
    errors::Result<std::string> read_line();

private:
    int fd_;
    std::vector<char> buf_ = std::vector<char>(8192);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// A write buffer of fixed capacity in front of a descriptor. A write that does not fit next
// to what is buffered first flushes the buffer; a write at least as large as the whole buffer
// goes straight to the descriptor. Nothing is written behind the caller's back except by
// flush().
class BufferedWriter {
public:
    BufferedWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
        buf_.reserve(capacity);
    }
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    // Failures: the I/O error's text, "write zero" for a write that accepts nothing.
    errors::Result<void> write(std::string_view bytes);
    errors::Result<void> flush();
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t buffered() const noexcept { return buf_.size(); }

private:
    errors::Result<void> flush_buffer();

    int fd_;
    std::size_t capacity_;
    std::string buf_;
};

// Writes every byte to the descriptor, retrying after interruptions. Failures: the I/O error's
// text, "write zero" for a write that accepts nothing.
errors::Result<void> write_all(int fd, std::string_view bytes);

// One diagnostic line on standard error, written at once. Standard error is the bridge's only
// channel for diagnostics; when it is gone the process stops with exit code 101.
void diagnostic(std::string_view line);

}  // namespace bridge
