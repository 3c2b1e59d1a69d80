// CredSSP over NTLM against a real server: FreeRDP's shadow server with NLA and a SAM file,
// on its own Xvfb display, both started here on loopback and stopped by pid. The test speaks
// just enough RDP (the X.224 negotiation) and TLS to reach the CredSSP exchange.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/credssp.hpp"
#include "auth/ntlm.hpp"
#include "auth/spnego.hpp"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const char* USER = "alice";
const char* DOMAIN = "CORP";
const char* PASSWORD = "S3cret!pw";

// Starts a program with its output in `log`; `pass_fd`, when set, becomes its descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::string& log, int pass_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class ShadowServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { error_ = start_servers(); }

    // Empty when both servers run, else why not.
    static std::string start_servers() {
        dir_ = "/tmp/tv-nla-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        // The NT hash of the password, as winpr-hash gives it.
        FILE* p = popen(("winpr-hash -u " + std::string(USER) + " -p '" + PASSWORD + "'").c_str(),
                        "r");
        if (!p) return "winpr-hash did not run";
        char hash[64] = {};
        const bool got = fgets(hash, sizeof hash, p) != nullptr;
        pclose(p);
        if (!got) return "winpr-hash gave no hash";
        std::string h(hash);
        while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
        std::ofstream(dir_ + "/sam") << USER << ":" << DOMAIN << "::" << h << ":::\n";

        // Other test processes on the machine start X servers too, and a display that Xvfb
        // reported can still be lost to one of them: start again when the shadow server
        // cannot use it.
        std::string why;
        for (int attempt = 0; attempt < 5; ++attempt) {
            why = start_pair();
            if (why.empty()) return {};
            stop(shadow_);
            stop(xvfb_);
            shadow_ = xvfb_ = -1;
        }
        return why;
    }

    static std::string start_pair() {
        // Xvfb picks a free display itself and tells us its number.
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                      {}, dir_ + "/xvfb.log", fds[1]);
        close(fds[1]);
        if (xvfb_ <= 0) {
            close(fds[0]);
            return "Xvfb did not start";
        }
        std::string number;
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until;) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0) continue;
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) return "Xvfb gave no display number";

        port_ = free_port();
        shadow_ = spawn({"freerdp-shadow-cli", "/bind-address:127.0.0.1",
                         "/port:" + std::to_string(port_), "/sec:nla",
                         "/sam-file:" + dir_ + "/sam"},
                        {"DISPLAY=:" + number}, dir_ + "/shadow.log");
        if (shadow_ <= 0) return "shadow server did not start";
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            if (waitpid(shadow_, nullptr, WNOHANG) == shadow_) {
                shadow_ = -1;
                return "shadow server ended at start (display :" + number + ")";
            }
            if (int fd = connect_loopback(port_); fd >= 0) {
                close(fd);
                return {};
            }
        }
        return "shadow server did not listen";
    }
    void SetUp() override {
        if (!error_.empty()) FAIL() << error_;
    }
    static void TearDownTestSuite() {
        stop(shadow_);
        stop(xvfb_);
        if (!getenv("TV_KEEP_LOGS")) std::system(("rm -rf " + dir_).c_str());
    }

    static inline std::string dir_;
    static inline std::string error_;
    static inline int port_ = 0;
    static inline pid_t xvfb_ = -1, shadow_ = -1;
};

struct Connection {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    Bytes public_key;
    std::uint32_t selected = 0;

    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
    }

    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n) {
            ssize_t r = ::read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }

    // X.224 connection request asking for TLS and CredSSP, then the TLS handshake.
    bool open(int port) {
        fd = connect_loopback(port);
        if (fd < 0) return false;
        const std::uint8_t cr[] = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
        if (::write(fd, cr, sizeof cr) != ssize_t(sizeof cr)) return false;
        std::uint8_t tpkt[4];
        if (!read_exact(tpkt, 4)) return false;
        const std::size_t len = std::size_t(tpkt[2] << 8 | tpkt[3]);
        if (len < 4 + 15) return false;
        Bytes rest(len - 4);
        if (!read_exact(rest.data(), rest.size())) return false;
        if (rest[7] != 0x02) return false;  // TYPE_RDP_NEG_RSP
        selected = std::uint32_t(rest[11] | rest[12] << 8 | rest[13] << 16 | rest[14] << 24);

        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) return false;
        X509* cert = SSL_get1_peer_certificate(ssl);
        if (!cert) return false;
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
        public_key.assign(bits->data, bits->data + bits->length);
        X509_free(cert);
        return true;
    }

    bool send(const Bytes& b) { return SSL_write(ssl, b.data(), int(b.size())) == int(b.size()); }

    bool ssl_read(std::uint8_t* p, std::size_t n) {
        while (n) {
            int r = SSL_read(ssl, p, int(n));
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }

    // One whole TSRequest, framed by its DER header; empty when the server closed.
    Bytes receive() {
        Bytes msg;
        for (;;) {
            auto size = auth::credssp::ts_request_size(msg);
            if (!size) return {};
            if (*size) break;
            std::uint8_t b;
            if (!ssl_read(&b, 1)) return {};
            msg.push_back(b);
        }
        const std::size_t total = **auth::credssp::ts_request_size(msg);
        const std::size_t have = msg.size();
        msg.resize(total);
        if (!ssl_read(msg.data() + have, total - have)) return {};
        return msg;
    }

    // True when the server keeps the connection open for `wait` after our last message.
    bool stays_open(std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        if (SSL_pending(ssl) > 0) return true;
        int r = poll(&p, 1, int(wait.count()));
        if (r == 0) return true;
        std::uint8_t b;
        return SSL_read(ssl, &b, 1) > 0;
    }
};

struct Outcome {
    std::string error;  // the library's error, if it failed
    bool server_closed = false;
    bool done = false;
    Connection conn;
};

// `spnego`: NTLM inside SPNEGO rather than the raw NTLM messages the library sends by default.
void authenticate(int port, const std::string& password, Outcome& out, bool spnego = false) {
    ASSERT_TRUE(out.conn.open(port));
    ASSERT_NE(out.conn.selected & 0x2, 0u) << "server did not select CredSSP";
    auth::Credentials creds{USER, auth::SecretText::from_text(password), DOMAIN};
    auto client = spnego ? auth::credssp::CredsspClient(
                               creds.clone(), out.conn.public_key,
                               std::make_unique<auth::spnego::SpnegoMechanism>(
                                   std::make_unique<auth::ntlm::NtlmMechanism>(creds, "127.0.0.1")))
                         : auth::credssp::CredsspClient::start(creds.clone(), out.conn.public_key,
                                                               "127.0.0.1");
    auto step = client.step({});
    // No KDC for the domain: the logon goes on with NTLM.
    if (step && step->kind == auth::credssp::Step::Kind::kdc_lookup)
        step = client.kdc_located(std::nullopt);
    for (int round = 0; round < 6; ++round) {
        if (!step) {
            out.error = step.error().one_line();
            return;
        }
        ASSERT_EQ(step->kind, auth::credssp::Step::Kind::send);
        ASSERT_TRUE(out.conn.send(step->message));
        if (!step->expects_reply) {
            out.done = client.done();
            return;
        }
        Bytes answer = out.conn.receive();
        if (answer.empty()) {
            out.server_closed = true;
            return;
        }
        step = client.step(answer);
    }
    FAIL() << "CredSSP did not end";
}

}  // namespace

TEST_F(ShadowServer, AcceptsTheRightPassword) {
    Outcome out;
    authenticate(port_, PASSWORD, out);
    EXPECT_EQ(out.error, "");
    EXPECT_FALSE(out.server_closed);
    EXPECT_TRUE(out.done);
    // A server that refused the delegated credentials would drop the connection now.
    EXPECT_TRUE(out.conn.stays_open(1500ms));
}

TEST_F(ShadowServer, RefusesAWrongPassword) {
    Outcome out;
    authenticate(port_, "not-the-password", out);
    EXPECT_FALSE(out.done);
    EXPECT_EQ(out.error.find("not-the-password"), std::string::npos);
    // The server drops the connection once the MIC of our AUTHENTICATE message fails its
    // check, without an errorCode.
    EXPECT_TRUE(out.server_closed) << out.error;
}

// FreeRDP 2's server takes only the raw NTLM messages (which is why the library sends those):
// it refuses the SPNEGO form at the first token, and says so with a TSRequest errorCode, the
// one refusal of this server that arrives as a CredSSP error rather than a closed connection.
TEST_F(ShadowServer, RefusesNtlmInsideSpnegoWithAnErrorCode) {
    Outcome out;
    authenticate(port_, PASSWORD, out, true);
    EXPECT_FALSE(out.done);
    EXPECT_EQ(out.error.rfind("server refused the authentication: 0x", 0), 0u) << out.error;
}
