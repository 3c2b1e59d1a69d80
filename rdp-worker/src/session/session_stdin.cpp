#include "session/session_stdin.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif

#include "errors/error.hpp"
#include "wire/utf8.hpp"

namespace worker {

namespace {

// The one place where a failed read of standard input becomes an error code.
std::error_code read_error(int os_error) { return errors::errno_error(os_error); }

// One blocking read into `buf`: the byte count, or the system's error number as a negative.
long read_chunk(int fd, std::vector<std::uint8_t>& buf) {
    for (;;) {
        const auto n = ::read(fd, buf.data(), static_cast<unsigned>(buf.size()));
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -static_cast<long>(errno);
    }
}

// Where the first byte that is not ASCII lies, or the end: a word at a time, since a line of
// many megabytes is nearly always ASCII.
std::size_t ascii_prefix(std::string_view s) {
    std::size_t i = 0;
    // Four words a step while nothing but ASCII comes: one test for 32 bytes.
    for (; i + 32 <= s.size(); i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, s.data() + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) break;
    }
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080u) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// The UTF-8 check over the part of a line that has come so far, while those bytes are still
// in the cache: runs of ASCII skipped quickly, every other character checked by libs/wire.
// Moves `checked` over the whole, valid characters after it and stops before a
// character whose last bytes may still be on their way. False at bytes that no further input
// can make valid.
bool check_so_far(std::string_view s, std::size_t& checked) {
    std::size_t i = checked;
    while ((i += ascii_prefix(s.substr(i))) < s.size()) {
        const std::size_t n = wire::valid_utf8_prefix(s.substr(i, 4));
        if (n == 0) {
            if (s.size() - i < 4) break;
            return false;
        }
        i += n;
    }
    checked = i;
    return true;
}

// The UTF-8 check of a whole line: nothing more is coming, so a character still open at the
// end is as bad as a wrong byte.
bool valid_utf8(std::string_view s) {
    std::size_t checked = 0;
    return check_so_far(s, checked) && checked == s.size();
}

}  // namespace

LineBuffer::~LineBuffer() { std::free(data_); }

char* LineBuffer::room(std::size_t n) {
    if (capacity_ - size_ < n) {
        if (n > SIZE_MAX / 2 || size_ > SIZE_MAX / 2 - n) throw std::bad_alloc();
        const std::size_t want = std::max({size_ + n, capacity_ * 2, std::size_t(256)});
        // realloc, unlike a new block and a copy, lets the system move a large block's pages
        // as they are.
        void* grown = std::realloc(data_, want);
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = want;
    }
    return data_ + size_;
}

void LineBuffer::append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), bytes, n);
    size_ += n;
}

#ifdef _WIN32

// Anonymous pipes on Windows cannot be waited on: every read goes to the blocking pool.
struct StdinLineReader::Readiness {};

StdinLineReader::StdinLineReader(Runtime& rt, int fd, StdinReads)
    : rt_(&rt), fd_(fd), buffer_(std::make_shared<std::vector<std::uint8_t>>(STDIN_BUFFER_SIZE)) {}

StdinLineReader::~StdinLineReader() = default;

#else

// The descriptor registered with the runtime's reactor, so that a read costs no trip to the
// pool. The reactor makes the descriptor non-blocking; its own flags come back when the
// reader goes (an end through _Exit leaves them, and the descriptor is the host's pipe).
struct StdinLineReader::Readiness {
    Readiness(boost::asio::io_context& io, int fd, int flags) : descriptor(io, fd), flags(flags) {}
    ~Readiness() {
        const int fd = descriptor.release();
        (void)::fcntl(fd, F_SETFL, flags);
    }
    boost::asio::posix::stream_descriptor descriptor;
    int flags;
};

namespace {
// Pipes, sockets and files: the kinds whose readiness the reactor can tell, or that never
// block. A terminal is left alone: its flags are shared with the shell that started us.
bool reads_on_the_reactor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode);
}
}  // namespace

StdinLineReader::StdinLineReader(Runtime& rt, int fd, StdinReads reads)
    : rt_(&rt), fd_(fd), buffer_(std::make_shared<std::vector<std::uint8_t>>(STDIN_BUFFER_SIZE)) {
    if (reads == StdinReads::blocking_pool || !reads_on_the_reactor(fd)) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    try {
        readiness_ = std::make_unique<Readiness>(rt.io, fd, flags);
    } catch (const boost::system::system_error&) {
        // The reactor refused the descriptor; the pool reads it as before.
    }
}

StdinLineReader::~StdinLineReader() = default;

#endif

#ifndef _WIN32
boost::asio::awaitable<tv::expected<std::size_t, std::error_code>> StdinLineReader::read_some(
    char* into, std::size_t n) {
    auto [ec, got] = co_await readiness_->descriptor.async_read_some(
        boost::asio::buffer(into, n), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return 0;
    // Every other failure of a descriptor read carries the system's error number.
    if (ec) co_return tv::unexpected(read_error(ec.value()));
    co_return got;
}
#endif

boost::asio::awaitable<tv::expected<bool, std::error_code>> StdinLineReader::fill() {
    std::size_t got = 0;
#ifndef _WIN32
    if (readiness_) {
        auto n = co_await read_some(reinterpret_cast<char*>(buffer_->data()), buffer_->size());
        if (!n) co_return tv::unexpected(n.error());
        got = *n;
    } else
#endif
    {
        const int fd = fd_;
        // A named callable: g++ 12 destroys a lambda temporary of a co_await expression twice.
        auto job = [fd, buf = buffer_] { return read_chunk(fd, *buf); };
        const long n = co_await run_blocking(*rt_, std::move(job));
        if (n < 0) co_return tv::unexpected(read_error(static_cast<int>(-n)));
        got = static_cast<std::size_t>(n);
    }
    pos_ = 0;
    end_ = got;
    co_return got > 0;
}

std::size_t StdinLineReader::buffered_line_length() const noexcept {
    const char* begin = reinterpret_cast<const char*>(buffer_->data()) + pos_;
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
    return lf ? static_cast<std::size_t>(lf - begin) + 1 : 0;
}

void StdinLineReader::take(LineBuffer& line, std::size_t n) {
    line.append(reinterpret_cast<const char*>(buffer_->data()) + pos_, n);
    pos_ += n;
}

bool StdinLineReader::take_buffered(LineBuffer& line) {
    const std::size_t n = buffered_line_length();
    take(line, n ? n : end_ - pos_);
    return n != 0;
}

tv::expected<std::size_t, std::error_code> StdinLineReader::finish_line(LineBuffer& line,
                                                                        std::size_t start,
                                                                        std::size_t checked) {
    const std::string_view added = line.view().substr(start);
    if (checked == BAD_UTF8 || !valid_utf8(line.view().substr(checked))) {
        line.truncate(start);
        return tv::unexpected(make_error_code(errors::io_errc::invalid_utf8));
    }
    return added.size();
}

std::optional<tv::expected<std::size_t, std::error_code>> StdinLineReader::read_buffered_line(
    LineBuffer& line) {
    // The line is looked for once: a burst of short lines pays one scan a line.
    const std::size_t n = pos_ == end_ ? 0 : buffered_line_length();
    if (n == 0) return std::nullopt;
    const std::size_t start = line.size();
    take(line, n);
    return finish_line(line, start, start);
}

boost::asio::awaitable<tv::expected<std::size_t, std::error_code>> StdinLineReader::read_line(
    LineBuffer& line) {
    const std::size_t start = line.size();
    // Where the check of a line that is still coming has got to.
    std::size_t checked = start;
    auto check = [&] {
        if (checked != BAD_UTF8 && !check_so_far(line.view(), checked)) checked = BAD_UTF8;
    };
    for (;;) {
        if (pos_ < end_) {
            if (take_buffered(line)) break;
            check();
        }
        if (eof_) break;
#ifndef _WIN32
        if (readiness_ && line.size() - start >= STDIN_BUFFER_SIZE) {
            // A long line: its rest goes straight into the line, with no stop in the buffer.
            // Only a read on the runtime thread may write there: a read on the pool could
            // outlive the line.
            char* into = line.room(STDIN_BUFFER_SIZE);
            auto got = co_await read_some(into, STDIN_BUFFER_SIZE);
            if (!got) {
                line.truncate(start);
                co_return tv::unexpected(got.error());
            }
            if (*got == 0) {
                eof_ = true;
                break;
            }
            const auto* lf = static_cast<const char*>(std::memchr(into, '\n', *got));
            const std::size_t take = lf ? static_cast<std::size_t>(lf - into) + 1 : *got;
            line.commit(take);
            if (lf) {
                // What follows the LF is the next line's: it waits in the buffer.
                std::memcpy(buffer_->data(), into + take, *got - take);
                pos_ = 0;
                end_ = *got - take;
                break;
            }
            check();
            continue;
        }
#endif
        auto filled = co_await fill();
        if (!filled) {
            line.truncate(start);
            co_return tv::unexpected(filled.error());
        }
        if (!*filled) {
            // Once standard input has ended it stays ended; later calls report 0 at once.
            eof_ = true;
            break;
        }
    }
    co_return finish_line(line, start, checked);
}

}  // namespace worker
