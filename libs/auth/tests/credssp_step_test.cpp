// The stack's CredSSP step over a stream whose far end is a CredSSP server in the test: the
// error contexts and kinds of each failure, the KDC exchanges, and the log events.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>

#include "credssp_fake_server.hpp"
#include "log/log.hpp"
#include "rdp/io/connect.hpp"
#include "rdp/io/credssp.hpp"

namespace {

using auth_test::Bytes;
using auth_test::FakeServer;
using auth_test::PUBLIC_KEY;

// The client's end of the connection: what it writes goes to the server, whose answers come
// back as what it reads.
struct ServerStream final : rdp::io::ByteStream {
    std::function<Bytes(std::span<const std::uint8_t>)> server;
    Bytes pending;
    int writes = 0;
    // Outlives the stream, which the framed stream owns and frees.
    std::shared_ptr<int> attempted_writes = std::make_shared<int>(0);
    int fail_write = -1;   // this write fails
    int close_after = -1;  // after this many writes the server closes instead of answering
    int stall_after = -1;  // after this many writes the server neither answers nor closes

    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf,
                                                  std::error_code& ec) override {
        if (pending.empty() && stall_after >= 0 && writes > stall_after) {
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                            std::chrono::hours(1));
            co_await never.async_wait(boost::asio::use_awaitable);
        }
        if (pending.empty()) {
            ec = boost::system::error_code(boost::asio::error::eof);
            co_return 0;
        }
        // A few bytes at a time, so the framing has to join them.
        const std::size_t n = std::min({buf.size(), pending.size(), std::size_t(7)});
        std::copy_n(pending.begin(), n, buf.begin());
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(n));
        co_return n;
    }
    boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data,
                                           std::error_code& ec) override {
        ++*attempted_writes;
        if (writes++ == fail_write) {
            ec = std::make_error_code(std::errc::broken_pipe);
            co_return;
        }
        if ((close_after >= 0 && writes > close_after) ||
            (stall_after >= 0 && writes > stall_after))
            co_return;
        Bytes answer = server(data);
        pending.insert(pending.end(), answer.begin(), answer.end());
    }
    void close() noexcept override {}
};

// Echoes every request, and finds the KDC of realm R at kdc.r.test.
struct NoKdc final : rdp::io::NetworkClient, rdp::io::KdcLocator {
    int calls = 0;
    int lookups = 0;
    std::vector<std::string> hosts;  // of the requests carried
    std::optional<rdp::StackError> fail;
    boost::asio::awaitable<std::optional<auth::KdcLocation>> locate(
        const auth::KdcLookup& lookup) override {
        ++lookups;
        if (lookup.realm != "R") co_return std::nullopt;
        auth::KdcLocation where;
        where.url = {"tcp", "kdc.r.test", std::nullopt, ""};
        co_return where;
    }
    boost::asio::awaitable<rdp::StackResult<std::vector<std::uint8_t>>> send(
        const auth::KdcRequest& request) override {
        ++calls;
        hosts.push_back(request.url.host.value_or(""));
        if (fail) co_return tv::unexpected(*fail);
        Bytes reply(4 + request.data.size(), 0);
        std::copy(request.data.begin(), request.data.end(), reply.begin() + 4);
        co_return reply;
    }
};

const auth::Credentials CREDS{"User", "Password", "Domain"};

std::string run(ServerStream* raw, NoKdc& kdc,
                std::unique_ptr<auth::Mechanism> mech =
                    std::make_unique<auth::ntlm::NtlmMechanism>(CREDS, "srv"),
                std::chrono::milliseconds wait_limit = rdp::io::SERVER_WAIT_LIMIT) {
    boost::asio::io_context io;
    rdp::io::FramedStream stream{std::unique_ptr<rdp::io::ByteStream>(raw)};
    auth::credssp::CredsspClient client(CREDS.clone(), PUBLIC_KEY, std::move(mech));
    std::string outcome = "not run";
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto r = co_await rdp::io::detail::run_credssp(stream, std::move(client), kdc, kdc,
                                                           wait_limit);
            outcome = r ? "" : r.error().to_error().one_line();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run_for(std::chrono::seconds(10));
    return outcome;
}

// A mechanism that finds the KDC of `realm` and then needs one exchange with it before each
// of its NTLM steps.
struct KdcFirst final : auth::Mechanism {
    explicit KdcFirst(std::string realm = "R") : realm(std::move(realm)) {}
    auth::ntlm::NtlmMechanism ntlm{CREDS, "srv"};
    std::string realm;
    Bytes held;
    std::span<const std::uint8_t> oid_der() const override { return ntlm.oid_der(); }
    errors::Result<auth::MechOutput> step(std::span<const std::uint8_t> in) override {
        held.assign(in.begin(), in.end());
        auth::MechOutput out;
        out.kdc_lookup = auth::KdcLookup{realm, auth::RealmRole::referral};
        return out;
    }
    errors::Result<auth::MechOutput> kdc_located(std::optional<auth::KdcLocation> where) override {
        if (!where) return tv::unexpected(errors::Error("no KDC for " + realm));
        auth::MechOutput out;
        out.kdc_request = auth::KdcRequest{auth::KdcTransport::tcp, where->url, {9, 9}};
        return out;
    }
    errors::Result<auth::MechOutput> kdc_reply(std::vector<std::uint8_t> r) override {
        if (r != Bytes{0, 0, 0, 0, 9, 9}) return tv::unexpected(errors::Error("bad reply"));
        return ntlm.step(held);
    }
    errors::Result<Bytes> wrap(std::span<const std::uint8_t> p) override { return ntlm.wrap(p); }
    errors::Result<Bytes> unwrap(std::span<const std::uint8_t> p) override {
        return ntlm.unwrap(p);
    }
    errors::Result<Bytes> get_mic(std::span<const std::uint8_t> p) override {
        return ntlm.get_mic(p);
    }
    errors::Result<void> verify_mic(std::span<const std::uint8_t> m,
                                    std::span<const std::uint8_t> s) override {
        return ntlm.verify_mic(m, s);
    }
};

ServerStream* over(FakeServer& server) {
    auto* s = new ServerStream;
    s->server = [&server](std::span<const std::uint8_t> b) { return server.answer(b); };
    return s;
}

}  // namespace

TEST(CredsspStep, DelegatesAndLogsNoSecrets) {
    std::vector<std::string> lines;
    logging::install(*logging::Filter::parse("trace"),
                     [&](std::string_view line) { lines.emplace_back(line); });
    FakeServer server;
    NoKdc kdc;
    EXPECT_EQ(run(over(server), kdc), "");
    logging::uninstall();
    ASSERT_TRUE(server.delegated);
    EXPECT_EQ(server.delegated->password, "Password");
    EXPECT_EQ(kdc.calls, 0);
    int resolving = 0, waits = 0;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("Password"), std::string::npos) << l;
        if (l.find("\"resolving network\"") != std::string::npos) {
            ++resolving;
            EXPECT_NE(l.find("\"rdp::io::credssp\""), std::string::npos) << l;
            EXPECT_NE(l.find("\"TRACE\""), std::string::npos) << l;
        }
        if (l.find("waiting for the server") != std::string::npos) {
            ++waits;
            EXPECT_NE(l.find("\"DEBUG\""), std::string::npos) << l;
        }
    }
    EXPECT_EQ(resolving, 3);  // one pass per message the client sends
    EXPECT_EQ(waits, 2);
}

TEST(CredsspStep, FailuresCarryTheirContextsAndKinds) {
    struct Case {
        const char* name;
        std::function<void(FakeServer&, ServerStream&)> setup;
        std::string password;
        const char* error;
    };
    const Case cases[] = {
        {"server closes after the AUTHENTICATE",
         [](FakeServer&, ServerStream& s) { s.close_after = 1; }, "Password",
         "[read frame by hint] custom error: not enough bytes"},
        {"server stops answering after the AUTHENTICATE",
         [](FakeServer&, ServerStream& s) { s.stall_after = 1; }, "Password",
         "[read frame by hint] custom error: timed out waiting for the server"},
        {"first write fails", [](FakeServer&, ServerStream& s) { s.fail_write = 0; }, "Password",
         "[write all] custom error: Broken pipe"},
        {"wrong password", [](FakeServer&, ServerStream&) {}, "Wrong",
         "[CredSSP] CredSSP: server refused the authentication: STATUS_LOGON_FAILURE (0xC000006D)"},
        {"bad proof", [](FakeServer& f, ServerStream&) { f.wrong_proof = true; }, "Password",
         "[CredSSP] CredSSP: server public key proof does not match"},
        {"not a TSRequest",
         [](FakeServer&, ServerStream& s) {
             s.server = [](std::span<const std::uint8_t>) { return Bytes{0x04, 0x01, 0x00}; };
         },
         "Password", "[TSRequest] decode error: not a TSRequest"},
    };
    for (const auto& c : cases) {
        FakeServer server;
        server.ntlm.password = c.password == "Password" ? "Password" : "Other";
        ServerStream* stream = over(server);
        c.setup(server, *stream);
        NoKdc kdc;
        // A short wait limit: only the stalling server waits it out.
        std::string error = run(stream, kdc,
                                std::make_unique<auth::ntlm::NtlmMechanism>(CREDS, "srv"),
                                std::chrono::milliseconds(200));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
        EXPECT_FALSE(server.delegated) << c.name;
    }
}

TEST(CredsspStep, KdcExchangesAreCarriedAndTheirErrorsPassThrough) {
    FakeServer server;
    NoKdc kdc;
    EXPECT_EQ(run(over(server), kdc, std::make_unique<KdcFirst>()), "");
    EXPECT_EQ(kdc.lookups, 2);
    EXPECT_EQ(kdc.hosts, (std::vector<std::string>{"kdc.r.test", "kdc.r.test"}))
        << "each request goes to the KDC the lookup found";
    EXPECT_TRUE(server.delegated);

    // A realm the locator knows nothing of: the library hears "none" and ends the logon.
    FakeServer unknown;
    NoKdc nowhere;
    EXPECT_EQ(run(over(unknown), nowhere, std::make_unique<KdcFirst>("ELSEWHERE")),
              "[CredSSP] CredSSP: no KDC for ELSEWHERE");
    EXPECT_EQ(nowhere.lookups, 1);
    EXPECT_EQ(nowhere.calls, 0);

    FakeServer second;
    NoKdc failing;
    failing.fail = rdp::StackError::make("network io", rdp::StackErrorKind::reason, "early eof");
    ServerStream* stream = over(second);
    auto writes = stream->attempted_writes;
    EXPECT_EQ(run(stream, failing, std::make_unique<KdcFirst>()), "[network io] reason: early eof");
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(*writes, 0);
}
