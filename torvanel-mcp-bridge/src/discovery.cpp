#include "discovery.hpp"

#include "data_folder.hpp"
#include "errors/try.hpp"
#include "json/text.hpp"
#include "wire/utf8.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace bridge {

namespace {

errors::Error last_os_error() {
#ifdef _WIN32
    return errors::io_error({static_cast<int>(GetLastError()), std::system_category()});
#else
    return errors::io_error({errno, std::system_category()});
#endif
}

// The raw bytes of a file, read to its end. The host application may rewrite or delete the
// file meanwhile; the open must not stand in its way.
errors::Result<std::string> read_bytes(const std::filesystem::path& path) {
    std::string out;
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return tv::unexpected(last_os_error());
    char chunk[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
            auto ec = last_os_error();
            CloseHandle(h);
            return tv::unexpected(ec);
        }
        if (n == 0) break;
        out.append(chunk, n);
    }
    CloseHandle(h);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tv::unexpected(last_os_error());
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_os_error();
            ::close(fd);
            return tv::unexpected(ec);
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
#endif
    return out;
}

}  // namespace

errors::Result<std::string> read_text_file(const std::filesystem::path& path) {
    std::string bytes = TRY(read_bytes(path));
    if (!wire::is_utf8(bytes)) {
        return tv::unexpected(errors::io_error(errors::io_errc::invalid_utf8));
    }
    return bytes;
}

errors::Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return errors::fail("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return errors::fail("invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return errors::fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return errors::fail("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

errors::Result<HostConn> load_host(Runtime& runtime) {
    auto folder = roaming_app_data_folder();
    if (!folder) return errors::fail("cannot determine Torvanel data directory");
    const std::filesystem::path data = *folder / DATA_FOLDER_NAME;

    // Both files are read before the port is judged, so a missing token file is reported
    // even when the port file is bad.
    const std::string port_text = TRY(read_text_file(data / "mcp-port"),
                                      "mcp-port file not found — is Torvanel running?");
    const std::string token_text = TRY(read_text_file(data / "mcp-token"),
                                       "mcp-token file not found — is Torvanel running?");
    const std::uint16_t port = TRY(parse_port(json::trim_white_space(port_text)),
                                   "mcp-port contains invalid port number");
    return HostConn{std::string(json::trim_white_space(token_text)), HttpClient(runtime), port};
}

}  // namespace bridge
