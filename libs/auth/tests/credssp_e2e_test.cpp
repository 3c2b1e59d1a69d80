// CredSSP over NTLM against a real server: FreeRDP's shadow server with NLA and a SAM file,
// on its own Xvfb display, both started on loopback by tests/e2e/servers/start-shadow.sh and
// stopped by pid. The test speaks
// just enough RDP (the X.224 negotiation) and TLS to reach the CredSSP exchange.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "auth/credssp.hpp"
#include "auth/ntlm.hpp"
#include "auth/spnego.hpp"
#include "test_support/server_scripts.hpp"
#include "tls_ts_request.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const char* USER = "alice";
const char* DOMAIN = "CORP";
const char* PASSWORD = "S3cret!pw";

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

class ShadowServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { error_ = start_server(); }

    // Empty when the server runs, else why not.
    static std::string start_server() {
        dir_ = "/tmp/tv-nla-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0700);
        const std::string h = test_support::nt_hash(USER, PASSWORD);
        if (h.empty()) return "winpr-hash gave no hash";
        std::ofstream(dir_ + "/sam") << USER << ":" << DOMAIN << "::" << h << ":::\n";
        env_ = test_support::start_servers(
            "start-shadow.sh",
            "GEOMETRY=800x600x24 SHADOW_ARGS='/sec:nla /sam-file:" + dir_ + "/sam'");
        if (env_.empty()) return "the shadow server did not start (start-shadow.sh)";
        port_ = std::stoi(env_["PORT"]);
        return {};
    }
    void SetUp() override {
        if (!error_.empty()) FAIL() << error_;
    }
    static void TearDownTestSuite() {
        if (!env_.empty()) test_support::stop_servers(env_["SHADOW_PID"] + " " + env_["XVFB_PID"]);
        if (!getenv("TV_KEEP_LOGS")) std::filesystem::remove_all(dir_);
    }

    static inline std::string dir_;
    static inline std::string error_;
    static inline std::map<std::string, std::string> env_;
    static inline int port_ = 0;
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

    // One whole TSRequest; empty when the server closed.
    Bytes receive() { return auth_test::read_ts_request(ssl); }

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
