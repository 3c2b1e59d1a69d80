#pragma once
// The built bridge as a child process and a raw loopback host that the test scripts byte by
// byte: enough to send replies of any size, to trickle them, and to cut the connection at any
// point.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.hpp"

namespace bridge_faults {

using namespace std::chrono_literals;

inline const std::string BANNER = "torvanel-mcp-bridge v0.1.0 starting\n";
inline const std::string SHUTDOWN = "torvanel-mcp-bridge: stdin closed, exiting\n";

// The bridge with the discovery files of `config_home`, and the longer waits that replies of
// many megabytes need.
class Bridge : public test_support::ChildProcess {
public:
    Bridge(const std::string& binary, const std::filesystem::path& config_home)
        : ChildProcess(binary, {}, {"XDG_CONFIG_HOME=" + config_home.string()}) {}

    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s) {
        return ChildProcess::read_line(timeout);
    }
    int wait(std::chrono::milliseconds timeout = 20s) { return ChildProcess::wait(timeout); }
    // The child's peak resident set in bytes, read while it still runs.
    std::size_t peak_rss() const {
        std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmHWM:") {
                std::size_t kb = 0;
                status >> kb;
                return kb * 1024;
            }
        }
        return 0;
    }
};

// One accepted connection of the raw host, with the request it carried already read.
struct HostConnection {
    int fd;
    std::string request;  // head and body, as they came

    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the connection with a reset rather than an orderly close.
    void reset() const {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
};

// A host on 127.0.0.1 that answers every request through `script`, one connection at a time;
// the connection is closed when the script returns.
class RawHost {
public:
    using Script = std::function<void(const HostConnection&)>;

    explicit RawHost(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawHost() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void run() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Every reply says "connection: close", so one request is all a connection carries.
            std::string pending;
            if (auto request = read_request(c, pending)) {
                ++requests_;
                script_(HostConnection{c, *request});
            }
            ::close(c);
        }
    }
    // One request: the head up to the empty line, then content-length bytes of body.
    std::optional<std::string> read_request(int c, std::string& pending) {
        char buf[65536];
        std::size_t want = std::string::npos;
        for (;;) {
            if (want == std::string::npos) {
                const auto end = pending.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::size_t body = 0;
                    const auto cl = pending.find("content-length: ");
                    if (cl != std::string::npos && cl < end)
                        body = std::stoul(pending.substr(cl + 16));
                    want = end + 4 + body;
                }
            }
            if (want != std::string::npos && pending.size() >= want) {
                std::string request = pending.substr(0, want);
                pending.erase(0, want);
                return request;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                if (stopping_) return std::nullopt;
                continue;
            }
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A folder with the discovery files that XDG_CONFIG_HOME points the bridge at.
class DataFolder {
public:
    DataFolder() {
        char tmpl[] = "/tmp/bridge-faults-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = tmpl;
        std::filesystem::create_directories(root_ / "Torvanel");
    }
    ~DataFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void publish(std::uint16_t port, const std::string& token) const {
        std::ofstream(root_ / "Torvanel" / "mcp-port", std::ios::binary) << port << "\n";
        std::ofstream(root_ / "Torvanel" / "mcp-token", std::ios::binary) << token << "\n";
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

inline std::string reply_head(int status, const std::string& reason, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\ncontent-length: " + std::to_string(length) + "\r\nconnection: close\r\n\r\n";
}

inline std::string call(std::uint64_t id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":)" + params + "}";
}
inline std::string text_line(std::uint64_t id, const std::string& text) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"text":")" +
           text + R"(","type":"text"}]}})";
}
inline std::string error_line(std::uint64_t id, int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
           std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

}  // namespace bridge_faults
