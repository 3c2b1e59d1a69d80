// The connection sequence against real servers on loopback: FreeRDP's shadow server on Xvfb
// and xrdp, each started and stopped here by pid.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "io/e2e_harness.hpp"

using namespace rdp;
using namespace rdp::test;
using boost::asio::awaitable;

namespace {

ConnectorSettings settings(std::string user, std::string password) {
    ConnectorSettings s;
    s.desktop_size = {1024, 768};
    s.credentials = {std::move(user), wire::SecretText::from_text(password)};
    s.client_name = "Torvanel";
    s.performance_flags = 0xF;
    return s;
}

// After the connection the server's first output arrives (the desktop image).
awaitable<bool> first_update_arrives(io::FramedStream& stream) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::seconds(10));
    auto r = co_await (stream.next_pdu(pdu::PduHint::x224_or_fastpath()) ||
                       timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0 && std::get<0>(r).has_value();
}

}  // namespace

class ShadowServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_ = start_servers("start-shadow.sh"); }
    static void TearDownTestSuite() {
        if (!env_.empty()) stop_servers(env_["SHADOW_PID"] + " " + env_["XVFB_PID"]);
    }
    static inline std::map<std::string, std::string> env_;
};

TEST_F(ShadowServer, TlsConnectionReachesTheActiveState) {
    ASSERT_FALSE(env_.empty()) << "the shadow server did not start";
    const auto port = static_cast<std::uint16_t>(std::stoi(env_["PORT"]));
    boost::asio::io_context io;
    run(io, [&]() -> awaitable<void> {
        auto c = co_await connect_over_tls(settings("user", "secret"), port);
        CO_ASSERT(c.has_value() || (ADD_FAILURE() << c.error().to_error().one_line(), false));
        EXPECT_EQ(c->result.selected_protocol, pdu::PROTOCOL_SSL);
        EXPECT_GT(c->result.user_channel_id, 1001);
        EXPECT_EQ(c->result.desktop_width, 1024);
        EXPECT_EQ(c->result.desktop_height, 768);
        EXPECT_TRUE(co_await first_update_arrives(*c->stream));
    }());
}

TEST_F(ShadowServer, LosslessOnlyBitmapSettingsConnectToo) {
    ASSERT_FALSE(env_.empty()) << "the shadow server did not start";
    const auto port = static_cast<std::uint16_t>(std::stoi(env_["PORT"]));
    auto s = settings("user", "secret");
    s.bitmap = BitmapSettings{32, false, false};
    boost::asio::io_context io;
    run(io, [&]() -> awaitable<void> {
        auto c = co_await connect_over_tls(s, port);
        CO_ASSERT(c.has_value() || (ADD_FAILURE() << c.error().to_error().one_line(), false));
        EXPECT_EQ(c->result.remotefx_codec_id, 0);
        EXPECT_TRUE(co_await first_update_arrives(*c->stream));
    }());
}

// xrdp and sesman run in a mount namespace of their own with an account of their own, which
// takes root.
class XrdpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        std::random_device random;
        password_ = "pw-" + std::to_string(random()) + std::to_string(random());
        // The start script takes the password from its environment, off every command line.
        setenv("XRDP_PASSWORD", password_.c_str(), 1);
        env_ = start_servers("start-xrdp.sh");
        unsetenv("XRDP_PASSWORD");
    }
    static void TearDownTestSuite() {
        if (env_.empty()) return;
        const std::string cmd = std::string(E2E_SERVERS_DIR) + "/stop-xrdp.sh " + env_["XRDP_PID"] +
                                " " + env_["SESMAN_PID"] + " " + env_["USER_ID"] + " " +
                                env_["NAMESPACE_PID"];
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "stop-xrdp.sh failed\n");
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: xrdp runs in a mount namespace of its own";
    }
    static inline std::map<std::string, std::string> env_;
    static inline std::string password_;
};

TEST_F(XrdpServer, TlsConnectionReachesTheActiveState) {
    ASSERT_FALSE(env_.empty()) << "xrdp did not start";
    const auto port = static_cast<std::uint16_t>(std::stoi(env_["PORT"]));
    boost::asio::io_context io;
    run(io, [&]() -> awaitable<void> {
        auto c = co_await connect_over_tls(settings(env_["USER"], password_), port);
        CO_ASSERT(c.has_value() || (ADD_FAILURE() << c.error().to_error().one_line(), false));
        EXPECT_EQ(c->result.selected_protocol, pdu::PROTOCOL_SSL);
        EXPECT_EQ(c->result.desktop_width, 1024);
        EXPECT_EQ(c->result.desktop_height, 768);
        EXPECT_TRUE(co_await first_update_arrives(*c->stream));
    }());
}
