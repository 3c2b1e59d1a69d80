#include "stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errors/error.hpp"
#include "json/text.hpp"

namespace bridge {

namespace {
std::error_code last_os_error() {
    return {errno, std::system_category()};
}
}  // namespace

tv::expected<std::string, std::error_code> LineReader::read_line() {
    std::string line;
    for (;;) {
        if (begin_ < end_) {
            const char* start = buf_.data() + begin_;
            const void* nl = std::memchr(start, '\n', end_ - begin_);
            const std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - begin_;
            line.append(start, take);
            begin_ += take;
            if (nl)
                break;
        }
        if (eof_)
            break;
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tv::unexpected(last_os_error());
        }
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        if (n == 0)
            eof_ = true;
    }
    if (!json::is_valid_utf8(line)) {
        return tv::unexpected(std::error_code(errors::io_errc::invalid_utf8));
    }
    return line;
}

tv::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return tv::unexpected(last_os_error());
        }
        if (n == 0)
            return tv::unexpected(std::error_code(errors::io_errc::write_zero));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

tv::expected<void, std::error_code> BufferedWriter::flush_buffer() {
    // Whatever reached the descriptor leaves the buffer even when a later part fails, so a
    // failed flush never sends the same bytes twice.
    std::string_view rest = buf_;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto ec = last_os_error();
            buf_.erase(0, buf_.size() - rest.size());
            return tv::unexpected(ec);
        }
        if (n == 0) {
            buf_.erase(0, buf_.size() - rest.size());
            return tv::unexpected(std::error_code(errors::io_errc::write_zero));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buf_.clear();
    return {};
}

tv::expected<void, std::error_code> BufferedWriter::write(std::string_view bytes) {
    if (buf_.size() + bytes.size() > capacity_) {
        if (auto r = flush_buffer(); !r)
            return r;
    }
    if (bytes.size() >= capacity_)
        return write_all(fd_, bytes);
    buf_.append(bytes);
    return {};
}

tv::expected<void, std::error_code> BufferedWriter::flush() {
    // The descriptor itself holds nothing back, so emptying the buffer is the whole flush.
    return flush_buffer();
}

void diagnostic(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    if (!write_all(STDERR_FILENO, text))
        std::_Exit(101);
}

}  // namespace bridge
