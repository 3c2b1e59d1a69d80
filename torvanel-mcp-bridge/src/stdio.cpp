#include "stdio.hpp"

#include <cstdlib>
#include <cstring>

#include "errors/error.hpp"
#include "errors/try.hpp"
#include "wire/utf8.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace bridge {

namespace {

// One read or write on a descriptor: the byte count, or the system's error, which becomes an
// Error here at the system call. Interrupted calls are retried here, so callers see only real
// failures.
#ifdef _WIN32
// The three standard streams are the process's console standard handles, whatever the C
// runtime made of them; any other descriptor (a test's pipe) is the C runtime's own.
HANDLE handle_of(int fd) {
    switch (fd) {
        case 0: return GetStdHandle(STD_INPUT_HANDLE);
        case 1: return GetStdHandle(STD_OUTPUT_HANDLE);
        case 2: return GetStdHandle(STD_ERROR_HANDLE);
        default: return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    }
}

errors::Result<std::size_t> read_some(int fd, char* buf, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(handle_of(fd), buf, static_cast<DWORD>(n), &got, nullptr)) {
        const DWORD e = GetLastError();
        // A pipe whose writer has gone reports that as an error; for us it is the end.
        if (e == ERROR_BROKEN_PIPE) return 0;
        return tv::unexpected(errors::io_error({static_cast<int>(e), std::system_category()}));
    }
    return got;
}

errors::Result<std::size_t> write_some(int fd, const char* buf, std::size_t n) {
    DWORD put = 0;
    if (!WriteFile(handle_of(fd), buf, static_cast<DWORD>(n), &put, nullptr)) {
        return tv::unexpected(
            errors::io_error({static_cast<int>(GetLastError()), std::system_category()}));
    }
    return put;
}
#else
errors::Result<std::size_t> read_some(int fd, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return tv::unexpected(errors::io_error({errno, std::system_category()}));
    }
}

errors::Result<std::size_t> write_some(int fd, const char* buf, std::size_t n) {
    for (;;) {
        const ssize_t put = ::write(fd, buf, n);
        if (put >= 0) return static_cast<std::size_t>(put);
        if (errno != EINTR)
            return tv::unexpected(errors::io_error({errno, std::system_category()}));
    }
}
#endif

}  // namespace

errors::Result<std::string> LineReader::read_line() {
    std::string line;
    for (;;) {
        if (begin_ < end_) {
            const char* start = buf_.data() + begin_;
            const void* nl = std::memchr(start, '\n', end_ - begin_);
            const std::size_t take =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1
                   : end_ - begin_;
            line.append(start, take);
            begin_ += take;
            if (nl) break;
        }
        if (eof_) break;
        const std::size_t n = TRY(read_some(fd_, buf_.data(), buf_.size()));
        begin_ = 0;
        end_ = n;
        if (n == 0) eof_ = true;
    }
    if (!wire::is_utf8(line)) {
        return tv::unexpected(errors::io_error(errors::io_errc::invalid_utf8));
    }
    return line;
}

errors::Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t n = TRY(write_some(fd, bytes.data(), bytes.size()));
        if (n == 0) return tv::unexpected(errors::io_error(errors::io_errc::write_zero));
        bytes.remove_prefix(n);
    }
    return {};
}

errors::Result<void> BufferedWriter::flush_buffer() {
    // Whatever reached the descriptor leaves the buffer even when a later part fails, so a
    // failed flush never sends the same bytes twice.
    std::string_view rest = buf_;
    while (!rest.empty()) {
        auto n = write_some(fd_, rest.data(), rest.size());
        if (!n || *n == 0) {
            buf_.erase(0, buf_.size() - rest.size());
            return tv::unexpected(n ? errors::io_error(errors::io_errc::write_zero)
                                    : std::move(n).error());
        }
        rest.remove_prefix(*n);
    }
    buf_.clear();
    return {};
}

errors::Result<void> BufferedWriter::write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > capacity_) TRY(flush_buffer());
    if (bytes.size() >= capacity_) return write_all(fd_, bytes);
    buf_.append(bytes);
    return {};
}

errors::Result<void> BufferedWriter::flush() {
    // The descriptor itself holds nothing back, so emptying the buffer is the whole flush.
    return flush_buffer();
}

void diagnostic(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    if (!write_all(2, text)) std::_Exit(101);
}

}  // namespace bridge
