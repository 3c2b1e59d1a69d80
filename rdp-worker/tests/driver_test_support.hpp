#pragma once
// Pieces the worker's tests share: loopback servers run by the test itself, certificates made
// on the spot, and the built worker as a child process with pipes on its standard streams.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "test_support/child_process.hpp"

namespace test_support {

// The fake servers write to connections the client may already have closed.
inline const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A listening socket on 127.0.0.1 (or ::1) with an ephemeral port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listener(bool v6 = false) {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_addr = in6addr_loopback;
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sa;
        }
        ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// A server thread that serves one connection with `serve` and is joined on destruction.
struct FakeServer {
    Listener listener;
    std::thread thread;
    std::atomic<bool> served{false};
    explicit FakeServer(std::function<void(int)> serve, bool v6 = false) : listener(v6) {
        thread = std::thread([this, serve = std::move(serve)] {
            int c = listener.accept();
            if (c < 0) return;
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve(c);
            ::close(c);
            served = true;
        });
    }
    ~FakeServer() {
        ::shutdown(listener.fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
    }
};

inline std::vector<std::uint8_t> read_some(int fd, std::size_t want) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    while (out.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Reads one TLS record of the handshake (the ClientHello) whole.
inline std::vector<std::uint8_t> read_record(int fd) {
    auto head = read_some(fd, 5);
    if (head.size() < 5) return head;
    std::size_t len = (std::size_t(head[3]) << 8) | head[4];
    while (head.size() < 5 + len) {
        auto more = read_some(fd, 5 + len - head.size());
        if (more.empty()) break;
        head.insert(head.end(), more.begin(), more.end());
    }
    return head;
}

inline void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += std::size_t(n);
    }
}

// The extensions of a ClientHello record, by type.
inline std::map<std::uint16_t, std::vector<std::uint8_t>> hello_extensions(
    const std::vector<std::uint8_t>& rec) {
    std::map<std::uint16_t, std::vector<std::uint8_t>> out;
    std::size_t p = 5 + 4 + 2 + 32;  // record header, handshake header, version, random
    auto u16 = [&](std::size_t at) { return std::size_t(rec.at(at) << 8 | rec.at(at + 1)); };
    p += 1 + rec.at(p);  // session id
    p += 2 + u16(p);     // cipher suites
    p += 1 + rec.at(p);  // compression methods
    const std::size_t end = p + 2 + u16(p);
    p += 2;
    while (p + 4 <= end) {
        const auto type = static_cast<std::uint16_t>(u16(p));
        const std::size_t len = u16(p + 2);
        out[type] = std::vector<std::uint8_t>(rec.begin() + long(p + 4),
                                              rec.begin() + long(p + 4 + len));
        p += 4 + len;
    }
    return out;
}

// --- certificates made here -------------------------------------------------------------

struct KeyAndCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~KeyAndCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A self-signed P-256 certificate. With `even_y` the key is drawn until its point ends in an
// even byte, so that a BIT STRING declaring one unused bit still decodes to the same key.
inline std::unique_ptr<KeyAndCert> make_cert(bool even_y) {
    auto kc = std::make_unique<KeyAndCert>();
    for (;;) {
        EVP_PKEY_free(kc->key);
        kc->key = EVP_EC_gen("P-256");
        unsigned char pub[65];
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(kc->key, "encoded-pub-key", pub, sizeof pub, &len);
        if (!even_y || (len == 65 && (pub[64] & 1) == 0)) break;
    }
    kc->cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(kc->cert), 7);
    // Expired and for another name: neither matters to the worker.
    X509_gmtime_adj(X509_getm_notBefore(kc->cert), -3600L * 24 * 30);
    X509_gmtime_adj(X509_getm_notAfter(kc->cert), -3600L * 24);
    X509_NAME* name = X509_get_subject_name(kc->cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("elsewhere.invalid"), -1, -1,
                               0);
    X509_set_issuer_name(kc->cert, name);
    X509_set_pubkey(kc->cert, kc->key);
    X509_sign(kc->cert, kc->key, EVP_sha256());
    return kc;
}

inline std::vector<std::uint8_t> der_of(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The subjectPublicKey BIT STRING header of a P-256 key: tag, length 66, unused bits 0, then
// the uncompressed point marker.
inline std::size_t find_point_bitstring(const std::vector<std::uint8_t>& der) {
    const std::uint8_t pattern[] = {0x03, 0x42, 0x00, 0x04};
    auto it = std::search(der.begin(), der.end(), std::begin(pattern), std::end(pattern));
    return it == der.end() ? std::string::npos : std::size_t(it - der.begin());
}

// Serves one TLS handshake (then idles until the client goes) with `cert` and `key`.
inline void serve_tls(int fd, X509* cert, EVP_PKEY* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        char buf[64];
        SSL_read(ssl, buf, sizeof buf);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}


// A hand-written TLS 1.2 server hello and a Certificate message whose one "certificate" is
// garbage, after the client's hello has been read.
inline void serve_garbage_certificate(int fd) {
    auto hello = read_record(fd);
    if (hello.size() < 44) return;
    std::vector<std::uint8_t> hs;
    auto put24 = [&](std::size_t v) {
        hs.push_back(std::uint8_t(v >> 16));
        hs.push_back(std::uint8_t(v >> 8));
        hs.push_back(std::uint8_t(v));
    };
    // ServerHello: TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256, secure renegotiation.
    std::vector<std::uint8_t> sh = {0x03, 0x03};
    for (int i = 0; i < 32; ++i) sh.push_back(std::uint8_t(i + 1));
    sh.push_back(0);
    sh.insert(sh.end(), {0xc0, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00});
    hs.push_back(2);
    put24(sh.size());
    hs.insert(hs.end(), sh.begin(), sh.end());
    const std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05, 0xde, 0xad};
    hs.push_back(11);
    put24(garbage.size() + 6);
    put24(garbage.size() + 3);
    put24(garbage.size());
    hs.insert(hs.end(), garbage.begin(), garbage.end());
    std::vector<std::uint8_t> rec = {22, 0x03, 0x03, std::uint8_t(hs.size() >> 8),
                                     std::uint8_t(hs.size())};
    rec.insert(rec.end(), hs.begin(), hs.end());
    send_all(fd, rec);
    read_some(fd, 1);
}

struct Frame {
    std::uint8_t kind;
    std::string payload;
};

// The built worker as a child process, with TORVANEL_LOG removed from its environment so that
// only its command line sets the log level.
class WorkerProcess : public ChildProcess {
public:
    explicit WorkerProcess(const std::vector<std::string>& extra_args = {})
        : ChildProcess(WORKER_BINARY, extra_args, {"TORVANEL_LOG"}) {}

    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        const std::string bytes = raw_stdout();
        std::size_t p = 0;
        while (p + 5 <= bytes.size()) {
            std::uint32_t len = (std::uint32_t(std::uint8_t(bytes[p])) << 24) |
                                (std::uint32_t(std::uint8_t(bytes[p + 1])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[p + 2])) << 8) |
                                std::uint32_t(std::uint8_t(bytes[p + 3]));
            if (len == 0 || p + 4 + len > bytes.size()) break;
            out.push_back({std::uint8_t(bytes[p + 4]), bytes.substr(p + 5, len - 1)});
            p += 4 + len;
        }
        return out;
    }
    std::string raw_stdout() const { return out().so_far(); }

    // The log lines, each parsed.
    std::vector<json::Value> log() const {
        const std::string text = raw_stderr();
        std::vector<json::Value> out;
        std::size_t p = 0;
        while (p < text.size()) {
            auto nl = text.find('\n', p);
            if (nl == std::string::npos) nl = text.size();
            auto v = json::parse(std::string_view(text).substr(p, nl - p));
            EXPECT_TRUE(v.has_value()) << text.substr(p, nl - p);
            if (v) out.push_back(std::move(*v));
            p = nl + 1;
        }
        return out;
    }
    std::string raw_stderr() const { return err().so_far(); }
};

}  // namespace test_support
