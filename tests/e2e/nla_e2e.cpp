// Network Level Authentication against FreeRDP's shadow server started with /sec:nla and a SAM
// file, through the stack's connection sequence and through the worker's connect path:
// - the user-name forms the server accepts (alice in domain DOM);
// - with a real MIT KDC for the realm and the server knowing only NTLM: a server without a
//   TERMSRV principal falls back to NTLM, a wrong password does not, and a server whose
//   principal exists gets Kerberos, which this server cannot take;
// - no freed heap block holds the password after a whole logon.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "auth/kdc_discovery.hpp"
#include "errors/testing/matchers.hpp"
#include "io/e2e_harness.hpp"
#include "freed_block_scan.hpp"
#include "kdc_server.hpp"
#include "log/log.hpp"
#include "run_task.hpp"
#include "worker_core/command.hpp"
#include "session/connect.hpp"
#include "test_support/server_scripts.hpp"

using namespace rdp;
using namespace rdp::test;
using boost::asio::awaitable;


namespace {

using errors::testing::Succeeded;

const char* USER = "alice";
const char* DOMAIN = "DOM";
// Longer than any short-string buffer, so that every copy of it is a heap block.
const char* PASSWORD = "S3cret!pw-longer-than-a-short-string";
// The realm's user as the KDC and the server's SAM both know it.
const char* REALM = "TORVANEL.TEST";
const char* REALM_PASSWORD = "Correct-Horse-7";

ConnectorSettings settings(std::string user, std::optional<std::string> domain,
                           std::string password) {
    ConnectorSettings s;
    s.desktop_size = {1024, 768};
    s.credentials = {std::move(user), wire::SecretText::from_text(password)};
    s.domain = std::move(domain);
    s.client_name = "Torvanel";
    s.performance_flags = 0xF;
    s.enable_credssp = true;
    return s;
}

// "user:DOMAIN::<NT hash>:::", the hash from winpr-hash; empty when it did not run.
std::string sam_line(const std::string& user, const std::string& domain,
                     const std::string& password) {
    const std::string h = test_support::nt_hash(user, password);
    if (h.empty()) return {};
    return user + ":" + domain + "::" + h + ":::\n";
}

worker::command::Connect connect_command(std::string host, std::uint16_t port, std::string user,
                                         std::string password, std::optional<std::string> domain) {
    return worker::command::Connect(1, std::move(host), port, std::move(user),
                                    wire::SecretText::from_text(password), std::move(domain), 1024,
                                    768, true);
}

// The worker's whole connect sequence; "" on success, else the error's one-line text.
std::string worker_connect(const worker::command::Connect& c) {
    return test_support::run([&](worker::Runtime& rt) -> awaitable<std::string> {
        auto connected = co_await worker::connect_session(rt, c);
        co_return connected ? std::string() : connected.error().one_line();
    });
}

// The library's warnings while it runs.
class Warnings {
public:
    Warnings() {
        logging::install(*logging::Filter::parse("torvanel_auth=warn"),
                         [this](std::string_view line) { lines_.emplace_back(line); });
    }
    ~Warnings() { logging::uninstall(); }
    bool any(std::string_view text) const {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines_) out += l;
        return out;
    }

private:
    std::vector<std::string> lines_;
};

// The worker dials only the first address a name resolves to, and many machines resolve
// localhost to ::1 first: the server then listens there too. Empty when localhost leads to
// 127.0.0.1, else what it leads to.
std::string localhost_elsewhere() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo("localhost", "3389", &hints, &list) != 0 || list == nullptr)
        return "no address";
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = list->ai_family == AF_INET
                           ? static_cast<const void*>(
                                 &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr)
                           : &reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr;
    inet_ntop(list->ai_family, addr, text, sizeof text);
    freeaddrinfo(list);
    return std::string(text) == "127.0.0.1" ? std::string() : std::string(text);
}

}  // namespace

class NlaShadowServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sam_ = "/tmp/torvanel-nla-" + std::to_string(getpid()) + ".sam";
        const std::string dom = sam_line(USER, DOMAIN, PASSWORD);
        const std::string realm = sam_line(USER, REALM, REALM_PASSWORD);
        if (dom.empty() || realm.empty()) return;
        std::ofstream(sam_) << dom << realm;
        // The last /bind-address is the one the shadow server takes.
        const std::string bind = localhost_elsewhere() == "::1" ? " /bind-address:127.0.0.1,[::1]"
                                                                : "";
        env_ = start_servers("start-shadow.sh",
                             "SHADOW_ARGS='/sec:nla /sam-file:" + sam_ + bind + "'");
    }
    static void TearDownTestSuite() {
        if (!env_.empty()) {
            stop_servers(env_["SHADOW_PID"] + " " + env_["XVFB_PID"]);
            std::system(("rm -rf '" + env_["WORKDIR"] + "'").c_str());
        }
        std::remove(sam_.c_str());
    }
    void SetUp() override {
        ASSERT_FALSE(env_.empty()) << "the shadow server did not start";
        unsetenv(std::string(auth::KDC_URL_ENV).c_str());
    }
    static std::uint16_t port() { return static_cast<std::uint16_t>(std::stoi(env_["PORT"])); }

    static inline std::map<std::string, std::string> env_;
    static inline std::string sam_;
};

// The forms of the one account alice in DOM, and the wrong password, through the stack.
TEST_F(NlaShadowServer, UserNameForms) {
    struct Case {
        const char* user;
        std::optional<std::string> domain;
        const char* password;
        bool active;
    } cases[] = {
        {"DOM\\alice", "", PASSWORD, true},
        {"DOM\\alice", std::nullopt, PASSWORD, true},
        {"alice", "DOM", PASSWORD, true},
        {"DOM\\alice", std::nullopt, "not-the-password", false},
        {"alice", "DOM", "not-the-password", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.domain.value_or("(none)") + " / " +
                     c.password);
        boost::asio::io_context io;
        run(io, [&]() -> awaitable<void> {
            auto conn = co_await connect_over_tls(settings(c.user, c.domain, c.password), port());
            if (c.active) {
                EXPECT_THAT(conn, Succeeded());
                CO_ASSERT(conn.has_value());
                EXPECT_NE(conn->result.selected_protocol &
                              (pdu::PROTOCOL_HYBRID | pdu::PROTOCOL_HYBRID_EX),
                          0u);
                EXPECT_EQ(conn->result.desktop_width, 1024);
            } else {
                CO_ASSERT(!conn.has_value());
                const std::string text = conn.error().to_error().one_line();
                // FreeRDP's server refuses by closing the connection once the MIC of the
                // AUTHENTICATE message fails its check; it sends no TSRequest errorCode.
                EXPECT_EQ(text.rfind("[read frame by hint] custom error: ", 0), 0u) << text;
                EXPECT_EQ(text.find(c.password), std::string::npos);
            }
        }());
    }
}

// A KDC for the realm, named by TORVANEL_KDC_URL; the server itself takes only NTLM.
class NlaWithKdc : public NlaShadowServer {
protected:
    static void SetUpTestSuite() {
        NlaShadowServer::SetUpTestSuite();
        // TERMSRV/127.0.0.1 exists, TERMSRV/localhost does not.
        kdc_ = new auth_test::Kdc("KDC_SERVICE_HOST=127.0.0.1 KDC_REALM=" + std::string(REALM) +
                                  " KDC_USER=" + USER + " KDC_PASSWORD=" + REALM_PASSWORD);
    }
    static void TearDownTestSuite() {
        delete kdc_;
        kdc_ = nullptr;
        NlaShadowServer::TearDownTestSuite();
    }
    void SetUp() override {
        NlaShadowServer::SetUp();
        ASSERT_TRUE(kdc_->started()) << "the test KDC did not start; see " << kdc_->dir();
        setenv("KRB5_CONFIG", (*kdc_)["KRB5_CONFIG"].c_str(), 1);
        setenv(std::string(auth::KDC_URL_ENV).c_str(),
               ("tcp://127.0.0.1:" + (*kdc_)["KDC_PORT"]).c_str(), 1);
    }
    void TearDown() override {
        unsetenv(std::string(auth::KDC_URL_ENV).c_str());
        unsetenv("KRB5_CONFIG");
    }
    static std::string kdc_log() {
        std::ifstream in(kdc_->dir() + "/kdc.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static inline auth_test::Kdc* kdc_ = nullptr;
};

#define SKIP_UNLESS_LOCALHOST_IS_LOOPBACK()                                                \
    if (const std::string first = localhost_elsewhere(); !first.empty() && first != "::1") \
    GTEST_SKIP() << "localhost resolves to " << first                                      \
                 << " first, where the test's server does not listen"

TEST_F(NlaWithKdc, NoServicePrincipalFallsBackToNtlm) {
    SKIP_UNLESS_LOCALHOST_IS_LOOPBACK();
    Warnings warnings;
    const std::string before = kdc_log();
    EXPECT_EQ(worker_connect(connect_command("localhost", port(), USER, REALM_PASSWORD, REALM)),
              "");
    EXPECT_TRUE(warnings.any("falling back to NTLM")) << warnings.all();
    EXPECT_TRUE(warnings.any("KDC_ERR_S_PRINCIPAL_UNKNOWN")) << warnings.all();
    EXPECT_FALSE(warnings.any(REALM_PASSWORD));
    // The KDC was asked for the service ticket of TERMSRV/localhost.
    EXPECT_NE(kdc_log().substr(before.size()).find("TERMSRV/localhost"), std::string::npos);
}

TEST_F(NlaWithKdc, WrongPasswordEndsWithoutNtlm) {
    SKIP_UNLESS_LOCALHOST_IS_LOOPBACK();
    Warnings warnings;
    const std::string error = worker_connect(
        connect_command("localhost", port(), USER, "Wrong-Horse-9", REALM));
    EXPECT_EQ(error.rfind("RDP finalize failed: [CredSSP] CredSSP: Kerberos initial ticket", 0), 0u)
        << error;
    EXPECT_EQ(error.find("Wrong-Horse"), std::string::npos);
    EXPECT_FALSE(warnings.any("falling back")) << warnings.all();
}

// Kerberos is used where its principal exists; this server refuses it, and once a Kerberos
// token has gone out the logon does not turn to NTLM.
TEST_F(NlaWithKdc, ExistingServicePrincipalGetsKerberos) {
    Warnings warnings;
    const std::string error = worker_connect(
        connect_command("127.0.0.1", port(), USER, REALM_PASSWORD, REALM));
    EXPECT_EQ(error.rfind("RDP finalize failed: [CredSSP] CredSSP: server refused the "
                          "authentication: ",
                          0),
              0u)
        << error;
    EXPECT_FALSE(warnings.any("falling back")) << warnings.all();
    EXPECT_NE(kdc_log().find("TERMSRV/127.0.0.1@" + std::string(REALM)), std::string::npos);
}

// A whole NLA logon through the worker's connect path, with the scanning operator delete armed
// from the reading of the Connect command on: no block that is freed still holds the password.
// (The test's own line is freed after the scan.)
TEST_F(NlaShadowServer, NoFreedBlockHoldsThePassword) {
    const std::string line =
        R"({"type":"Connect","protocol_version":1,"host":"127.0.0.1","port":)" +
        std::to_string(port()) + R"(,"username":"DOM\\alice","password":")" + PASSWORD +
        R"(","width":1024,"height":768,"enable_credssp":true})";
    scan::arm_text(PASSWORD);
    const std::string error = [&] {
        auto command = worker::parse_command(line);
        if (!command) return command.error().one_line();
        return worker_connect(std::get<worker::command::Connect>(*command));
    }();
    scan::armed = false;
    EXPECT_EQ(error, "");
    EXPECT_GT(scan::freed.load(), 100u) << "the scan saw the logon's blocks";
    EXPECT_EQ(scan::holding.load(), 0u) << "freed blocks that held the password";
}
