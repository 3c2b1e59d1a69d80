// The library's own ticket exchanges against real MIT KDCs on loopback, carried by the worker's
// KDC client: one principal per encryption type, pre-authentication required and not, the
// failures a user meets (wrong password, a disabled or expired account), a clock that is off,
// replies too big for UDP, and a referral from one realm to another.

#include <gtest/gtest.h>

#include <memory>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "errors/testing/matchers.hpp"
#include "gss_acceptor.hpp"
#include "kdc_server.hpp"
#include "krb/client.hpp"
#include "krb/gss.hpp"
#include "session/kdc_client.hpp"
#include "test_util.hpp"
#include "ticket_steps.hpp"

using errors::testing::FailedWith;
using errors::testing::Succeeded;

namespace {

namespace asio = boost::asio;
using namespace auth::krb;
using auth_test::Kdc;

// Every principal that SetUpTestSuite creates gets this password, so tests pass it to reach a
// valid user.
constexpr const char* PASSWORD = "Correct-Horse-7";
constexpr const char* CROSS_PASSWORD = "Cross-Realm-Key-3";

// The record of one run(). It keeps the client alive because service points into it. error_code is
// set only when a step of the ticket client fails; realms are inferred from the port each request
// went to.
struct Outcome {
    errors::Result<void> result;
    std::vector<auth::KdcTransport> transports;
    std::vector<std::string> realms;                 // the realm of each request, in order
    std::vector<std::vector<std::uint8_t>> replies;  // each KDC message, without its prefix
    std::shared_ptr<TicketClient> client;            // holds the service ticket
    const Credential* service = nullptr;
    std::optional<std::int32_t> error_code;
};

// Two KDCs. The home one maps hosts under .other.test to OTHER.TEST, so asking for a service there
// produces a referral; the other runs OTHER.TEST itself. small_dgram_ is made by one test and
// freed at suite teardown.
class KrbKdc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new Kdc("KDC_DOMAIN_REALM=.other.test=OTHER.TEST");
        other_ = new Kdc("KDC_REALM=OTHER.TEST KDC_SERVICE_HOST=rdp.other.test");
        // If either KDC failed, no principals are added. SetUp then fails every test with both
        // directories.
        if (!home_->started() || !other_->started()) return;
        const struct {
            const char* name;
            const char* enctype;
        } users[] = {{"u17", "aes128-cts-hmac-sha1-96"},
                     {"u18", "aes256-cts-hmac-sha1-96"},
                     {"u19", "aes128-cts-hmac-sha256-128"},
                     {"u20", "aes256-cts-hmac-sha384-192"},
                     {"u23", "arcfour-hmac"}};
        const std::string pw = PASSWORD;
        // Each user has pre-authentication required and holds a key of just one type. The users
        // are named after the type's number, for example u18 for aes256-cts-hmac-sha1-96.
        for (const auto& u : users)
            home_->kadmin("addprinc +requires_preauth -e " + std::string(u.enctype) +
                          ":normal -pw " + pw + " " + u.name);
        home_->kadmin("addprinc -pw " + pw + " nopreauth");
        // -allow_tix forbids tickets for this principal. The expire and pwexpire dates below are
        // long past, which makes the account expired and the password expired.
        home_->kadmin("addprinc +requires_preauth -allow_tix -pw " + pw + " disabled");
        home_->kadmin("addprinc +requires_preauth -expire \"2001-01-01 00:00:00 UTC\" -pw " + pw +
                      " expired");
        home_->kadmin("addprinc +requires_preauth -pwexpire \"2001-01-01 00:00:00 UTC\" -pw " + pw +
                      " pwexpired");
        // The cross-realm key, the same in both realms.
        for (Kdc* k : {home_, other_})
            k->kadmin("addprinc -pw " + std::string(CROSS_PASSWORD) +
                      " krbtgt/OTHER.TEST@TORVANEL.TEST");
    }
    static void TearDownTestSuite() {
        delete home_;
        delete other_;
        delete small_dgram_;
        home_ = other_ = small_dgram_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(home_->started() && other_->started())
            << "the test KDCs did not start; see " << home_->dir() << " and " << other_->dir();
        // MIT's acceptor: the home realm's service keytab, no replay cache.
        setenv("KRB5_CONFIG", (*home_)["KRB5_CONFIG"].c_str(), 1);
        setenv("KRB5RCACHETYPE", "none", 1);
        krb5_gss_register_acceptor_identity((*home_)["KDC_KEYTAB"].c_str());
    }

    // Builds a loopback location for k. The scheme string follows the transport, and KDC_PORT is
    // parsed from text, so "88" becomes port 88.
    static auth::KdcLocation at(const Kdc& k, auth::KdcTransport t) {
        auth::KdcLocation loc;
        loc.transport = t;
        loc.url.scheme = t == auth::KdcTransport::udp ? "udp" : "tcp";
        loc.url.host = "127.0.0.1";
        loc.url.port = std::uint16_t(std::stoi(k["KDC_PORT"]));
        return loc;
    }

    // By default: a home-realm user with the right password, over TCP, asking for the home
    // service. home replaces the home realm's KDC, letting a test send the same realm to another
    // server.
    TicketRequest request(const std::string& user, std::string password = PASSWORD,
                          auth::KdcTransport t = auth::KdcTransport::tcp,
                          const Kdc* home = nullptr) {
        TicketRequest r;
        r.client = {NT_PRINCIPAL, {user}};
        r.realm = "TORVANEL.TEST";
        r.password = Secret(std::vector<std::uint8_t>(password.begin(), password.end()));
        r.service = {NT_SRV_INST, {"TERMSRV", "rdp.torvanel.test"}};
        const Kdc* h = home ? home : home_;
        // Any other realm is asked of the caller.
        r.kdcs = {{"TORVANEL.TEST", at(*h, t)}, {"OTHER.TEST", at(*other_, t)}};
        return r;
    }

    // On failure this returns an empty vector and fills failure. Callers must test failure, not
    // the vector.
    std::vector<std::uint8_t> carry(const auth::KdcRequest& r, std::string& failure) {
        worker::KdcNetworkClient client(pool_.get_executor(), std::chrono::seconds(10));
        asio::io_context io;
        auto fut = asio::co_spawn(io, client.send(r), asio::use_future);
        io.run();
        auto reply = fut.get();
        if (!reply) failure = reply.error().text();
        return reply ? std::move(*reply) : std::vector<std::uint8_t>{};
    }

    // Runs a mechanism's KDC exchanges until it has a context token for the peer.
    errors::Result<auth::MechOutput> to_ap_req(auth::Mechanism& m) {
        // Unlike the mechanism loop elsewhere, this one only carries requests and stops at the
        // first output without one. It is capped at 20 rounds.
        auto out = m.step({});
        for (int i = 0; out && out->kdc_request && i < 20; ++i) {
            std::string failure;
            auto reply = carry(*out->kdc_request, failure);
            if (!failure.empty()) return errors::fail(failure);
            out = m.kdc_reply(std::move(reply));
        }
        return out;
    }

    Outcome run(TicketRequest req) {
        Outcome o{{}, {}, {}, {}, {}, nullptr, {}};
        o.client = std::make_shared<TicketClient>(std::move(req));
        TicketClient& client = *o.client;
        // Any other realm has no KDC.
        const auth_test::Locate nowhere = [](const std::string&) { return std::nullopt; };
        auto next = auth_test::next_request(client, client.start(), nowhere);
        if (!next) {
            o.result = tv::unexpected(next.error());
            return o;
        }
        std::optional<auth::KdcRequest> pending = std::move(*next);
        for (int i = 0; pending && i < 20; ++i) {
            o.transports.push_back(pending->transport);
            // Both transports of a KDC share one port, so comparing against the TCP port of
            // OTHER.TEST identifies its requests over UDP too.
            o.realms.push_back(pending->url.port == at(*other_, auth::KdcTransport::tcp).url.port
                                   ? "OTHER.TEST"
                                   : "TORVANEL.TEST");
            std::string failure;
            auto reply = carry(*pending, failure);
            if (!failure.empty()) {
                o.result = errors::fail("carrying: " + failure);
                return o;
            }
            // Drops the first four bytes, so replies[i][0] is the message's first tag byte, such
            // as 0x7e or 0x6b in the checks below.
            o.replies.emplace_back(reply.begin() + 4, reply.end());
            auto step = auth_test::next_request(client, client.reply(reply), nowhere);
            if (!step) {
                o.result = tv::unexpected(step.error());
                // The client's error code is read only here, after it has refused a reply.
                o.error_code = client.error_code();
                return o;
            }
            pending = std::move(*step);
        }
        // A request still pending after 20 exchanges counts as a failure. Otherwise service points
        // at the ticket held by o.client.
        if (pending) o.result = errors::fail("too many exchanges");
        else o.service = &client.service();
        return o;
    }

    static Kdc* home_;
    static Kdc* other_;
    static Kdc* small_dgram_;
    asio::thread_pool pool_{1};
};
Kdc* KrbKdc::home_ = nullptr;
Kdc* KrbKdc::other_ = nullptr;
Kdc* KrbKdc::small_dgram_ = nullptr;

TEST_F(KrbKdc, OnePrincipalPerEncryptionType) {
    const struct {
        const char* user;
        std::int32_t enctype;
    } cases[] = {{"u17", 17}, {"u18", 18}, {"u19", 19}, {"u20", 20}, {"u23", 23}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto o = run(request(c.user));
        ASSERT_THAT(o.result, Succeeded());
        // Pre-authentication asked for, given on the key of the user's one type, then the TGS.
        ASSERT_EQ(o.replies.size(), 3u);
        EXPECT_EQ(o.replies[0][0], 0x7e) << "KDC_ERR_PREAUTH_REQUIRED first";
        auto as_rep = decode_kdc_rep(o.replies[1]);
        ASSERT_THAT(as_rep, Succeeded());
        // The AS-REP's encrypted part carries the case's type number, for example 17 for u17,
        // because that user holds no other key.
        EXPECT_EQ(as_rep->enc_part.etype, c.enctype) << "the reply is under the user's one key";
        EXPECT_EQ(o.service->client.text(), c.user);
        EXPECT_EQ(o.service->client_realm, "TORVANEL.TEST");
        EXPECT_EQ(o.service->ticket.sname.text(), "TERMSRV/rdp.torvanel.test");
        EXPECT_TRUE(supported(o.service->session_key.enctype));
    }
}

TEST_F(KrbKdc, WithoutPreauthenticationTheFirstReplyIsTheTicket) {
    auto o = run(request("nopreauth"));
    ASSERT_THAT(o.result, Succeeded());
    ASSERT_EQ(o.replies.size(), 2u);
    EXPECT_EQ(o.replies[0][0], 0x6b) << "an AS-REP at once";
    // Without pre-authentication, a wrong password is caught only when the AS-REP fails to
    // decrypt. That gives its own text, not a KDC code.
    auto wrong = run(request("nopreauth", "Wrong-Horse-9"));
    EXPECT_THAT(
        wrong.result,
        FailedWith("Kerberos initial ticket: the KDC's reply does not decrypt with the key of the "
                   "password (wrong password)"));
}

TEST_F(KrbKdc, RefusalsNameTheCodeAndNeverThePassword) {
    const struct {
        const char* user;
        const char* password;
        std::int32_t code;
        const char* text;
    } cases[] = {
        {"u18", "Wrong-Horse-9", 24, "Kerberos initial ticket: KDC_ERR_PREAUTH_FAILED (24)"},
        {"mallory", "Wrong-Horse-9", 6, "Kerberos initial ticket: KDC_ERR_C_PRINCIPAL_UNKNOWN (6)"},
        {"disabled", PASSWORD, 18, "Kerberos initial ticket: KDC_ERR_CLIENT_REVOKED (18)"},
        {"expired", PASSWORD, 1, "Kerberos initial ticket: KDC_ERR_NAME_EXP (1)"},
        {"pwexpired", PASSWORD, 23, "Kerberos initial ticket: KDC_ERR_KEY_EXPIRED (23)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto o = run(request(c.user, c.password));
        ASSERT_FALSE(o.result);
        const std::string text = o.result.error().one_line();
        // rfind(prefix, 0) == 0 checks that the text starts with the expected message, while
        // allowing more detail after it.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_EQ(o.error_code, c.code);
        EXPECT_EQ(text.find("Horse"), std::string::npos) << text;
    }
    auto r = request("u18");
    r.service = {NT_SRV_INST, {"TERMSRV", "nowhere.torvanel.test"}};
    auto o = run(std::move(r));
    ASSERT_FALSE(o.result);
    const std::string text = o.result.error().one_line();
    EXPECT_EQ(text.rfind("Kerberos service ticket: KDC_ERR_S_PRINCIPAL_UNKNOWN (7): server not "
                         "found in Kerberos database",
                         0),
              0u)
        << text;
    // The service-ticket error also names the full principal that was asked for.
    EXPECT_NE(text.find(": TERMSRV/nowhere.torvanel.test@TORVANEL.TEST"), std::string::npos)
        << text;
}

TEST_F(KrbKdc, ClockSkewIsAnsweredOnceWithTheKdcsTime) {
    auto r = request("u18");
    // The client's clock runs one hour ahead: 3600 × 1'000'000 microseconds added to the system
    // time.
    r.clock = [] { return system_clock_us() + 3600LL * 1'000'000; };
    auto o = run(std::move(r));
    ASSERT_THAT(o.result, Succeeded());
    // Preauth required, skew, the request again on the KDC's time, then the TGS.
    EXPECT_EQ(o.replies.size(), 4u);
}

TEST_F(KrbKdc, ReplyTooBigForUdpIsAskedAgainOverTcp) {
    small_dgram_ = new Kdc("KDC_MAX_DGRAM=300");
    ASSERT_TRUE(small_dgram_->started());
    // Runs against the small-datagram KDC under the home realm. At least three requests are needed
    // so that the first can go over UDP and a later one over TCP.
    auto o = run(request("alice", PASSWORD, auth::KdcTransport::udp, small_dgram_));
    ASSERT_THAT(o.result, Succeeded());
    ASSERT_GE(o.transports.size(), 3u);
    EXPECT_EQ(o.transports.front(), auth::KdcTransport::udp);
    EXPECT_EQ(o.transports.back(), auth::KdcTransport::tcp);
    // Over UDP throughout when the replies fit.
    auto fits = run(request("u18", PASSWORD, auth::KdcTransport::udp));
    ASSERT_THAT(fits.result, Succeeded());
    for (auto t : fits.transports) EXPECT_EQ(t, auth::KdcTransport::udp);
}

TEST_F(KrbKdc, ReferralToAnotherRealm) {
    auto r = request("u18");
    r.service = {NT_SRV_INST, {"TERMSRV", "rdp.other.test"}};
    auto o = run(std::move(r));
    ASSERT_THAT(o.result, Succeeded());
    // Four requests: the first two go to the home realm to get the initial ticket.
    ASSERT_EQ(o.realms.size(), 4u);
    EXPECT_EQ(o.realms[2], "TORVANEL.TEST") << "the home realm refers";
    EXPECT_EQ(o.realms[3], "OTHER.TEST") << "the other realm issues the ticket";
    EXPECT_EQ(o.service->ticket.realm, "OTHER.TEST");
    EXPECT_EQ(o.service->client_realm, "TORVANEL.TEST");
}

using B = std::vector<std::uint8_t>;
B text(const char* s) { return B(s, s + std::strlen(s)); }

// MIT's gss_accept_sec_context takes our AP-REQ, we take its AP-REP, and each side reads the
// other's wrap and MIC tokens, whatever the user's key type.
TEST_F(KrbKdc, GssContextWithMitsAcceptor) {
    // One user per key type, so the context and message tokens are checked under each type's
    // session key.
    for (const char* user : {"u17", "u18", "u19", "u20", "u23"}) {
        SCOPED_TRACE(user);
        auto m = make_gss_mechanism(request(user), {user, "TORVANEL.TEST"});
        auto out = to_ap_req(*m);
        ASSERT_THAT(out, Succeeded());
        ASSERT_FALSE(out->kdc_request);
        EXPECT_FALSE(out->complete) << "mutual authentication waits for the AP-REP";
        // Before the AP-REP, wrap must fail, just as in the mechanism-level test.
        EXPECT_FALSE(m->wrap(text("too early")));
        auth_test::Acceptor acceptor;
        auto rep = acceptor.accept(out->token);
        ASSERT_TRUE(rep) << acceptor.error();
        EXPECT_EQ(acceptor.client_name(), std::string(user) + "@TORVANEL.TEST");
        for (OM_uint32 f : {GSS_C_MUTUAL_FLAG, GSS_C_REPLAY_FLAG, GSS_C_SEQUENCE_FLAG,
                            GSS_C_CONF_FLAG, GSS_C_INTEG_FLAG})
            EXPECT_TRUE(acceptor.flags() & f) << "flag " << f;
        auto done = m->step(*rep);
        ASSERT_THAT(done, Succeeded());
        EXPECT_TRUE(done->complete);

        for (int i = 0; i < 3; ++i) {
            auto w = m->wrap(text("the server's public key"));
            ASSERT_THAT(w, Succeeded());
            int conf = 0;
            EXPECT_EQ(acceptor.unwrap(*w, &conf), text("the server's public key"));
            EXPECT_EQ(conf, 1);
        }
        auto mic = m->get_mic(text("mechList"));
        ASSERT_THAT(mic, Succeeded());
        EXPECT_EQ(acceptor.verify_mic(text("mechList"), *mic), GSS_S_COMPLETE);
        // The acceptor's sealed and integrity-only tokens must both unwrap to the same text.
        for (bool conf : {true, false}) {
            auto plain = m->unwrap(acceptor.wrap(text("answer"), conf));
            ASSERT_THAT(plain, Succeeded());
            EXPECT_EQ(*plain, text("answer"));
        }
        EXPECT_TRUE(m->verify_mic(text("mechList"), acceptor.mic(text("mechList"))));
        B altered = acceptor.wrap(text("answer"));
        altered.back() ^= 1;
        EXPECT_FALSE(m->unwrap(altered));
    }
}

// The AP-REP comes back under the session key: one that does not decrypt, or a KRB-ERROR in
// its place, fails the context with a text that names the error.
TEST_F(KrbKdc, GssRefusals) {
    auto m = make_gss_mechanism(request("u18"), {"u18", "TORVANEL.TEST"});
    auto out = to_ap_req(*m);
    ASSERT_THAT(out, Succeeded());
    auth_test::Acceptor acceptor;
    auto rep = acceptor.accept(out->token);
    ASSERT_TRUE(rep);
    B altered = *rep;
    // Flips one bit three bytes before the end of the AP-REP, so it no longer decrypts or checks
    // under the session key.
    altered[altered.size() - 3] ^= 1;
    EXPECT_FALSE(m->step(altered));
    EXPECT_FALSE(m->step(*rep)) << "a failed context stays failed";

    // A KRB-ERROR (KRB_AP_ERR_SKEW with e-text "clocks differ"), bare.
    const B error = auth_test::hex(
        "7e 57 30 55 a0 03 02 01 05 a1 03 02 01 1e a4 11 18 0f 32 30 32 36 30 31 30 31 30 30"
        "30 30 30 30 5a a5 03 02 01 00 a6 03 02 01 25 a9 03 1b 01 52 aa 16 30 14 a0 03 02 01"
        "02 a1 0d 30 0b 1b 06 6b 72 62 74 67 74 1b 01 52 ab 0f 1b 0d 63 6c 6f 63 6b 73 20 64"
        "69 66 66 65 72");
    // A fresh mechanism, because m has already failed and stays failed.
    auto m2 = make_gss_mechanism(request("u18"), {"u18", "TORVANEL.TEST"});
    ASSERT_TRUE(to_ap_req(*m2));
    auto refused = m2->step(error);
    EXPECT_THAT(
        refused,
        FailedWith("Kerberos: the server refused the AP-REQ: KRB_AP_ERR_SKEW (37): clock skew too "
                   "great (clocks differ)"));
}

// The readers on real KDC messages: each whole message reads, and every prefix of it is
// refused.
TEST_F(KrbKdc, RealRepliesCutShortAreRefused) {
    auto o = run(request("u18"));
    ASSERT_THAT(o.result, Succeeded());
    ASSERT_EQ(o.replies.size(), 3u);
    const auto& error = o.replies[0];
    ASSERT_TRUE(decode_krb_error(error));
    ASSERT_TRUE(decode_krb_error(error)->e_data);
    ASSERT_TRUE(decode_method_data(*decode_krb_error(error)->e_data));
    // Every prefix is tried, from empty up to one byte short of the whole message, and each must
    // be refused.
    for (std::size_t n = 0; n < error.size(); ++n)
        EXPECT_FALSE(decode_krb_error(View(error).first(n))) << n;
    // Replies 1 and 2 are the AS-REP and the TGS-REP, and both must read with the KDC-reply
    // reader.
    for (std::size_t i : {1u, 2u}) {
        const auto& rep = o.replies[i];
        ASSERT_TRUE(decode_kdc_rep(rep));
        for (std::size_t n = 0; n < rep.size(); ++n)
            EXPECT_FALSE(decode_kdc_rep(View(rep).first(n))) << n;
    }
}

}  // namespace
