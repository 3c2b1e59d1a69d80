// The Kerberos mechanism against a real MIT KDC on loopback, its KDC traffic carried by the
// worker's KDC client, and its context and message tokens checked by MIT GSSAPI as acceptor.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/credssp.hpp"
#include "credssp_gss_server.hpp"
#include "gss_acceptor.hpp"
#include "kdc_server.hpp"
#include "auth/kdc_discovery.hpp"
#include "auth/kerberos.hpp"
#include "errors/testing/matchers.hpp"
#include "krb/tokens.hpp"
#include "rdp/io/kdc_locator.hpp"
#include "session/kdc_client.hpp"

using errors::testing::FailedWith;
using errors::testing::Succeeded;

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// One record per KDC request that to_ap_req or the CredSSP loop sends out: the transport it went
// over and the size of its data. Tests count these to prove the KDC exchanges happened, and check
// that each one used the transport they expect.
struct Carried {
    auth::KdcTransport transport;
    std::size_t bytes;
};

using auth_test::Kdc;

// The whole suite shares one KDC, made in SetUpTestSuite. small_dgram_kdc_ is made by one test and
// deleted at suite teardown. current_ is static and names the KDC that alice(), mechanism() and
// the acceptor's keytab now refer to.
class KerberosKdc : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kdc_ = new Kdc(); }
    static void TearDownTestSuite() {
        delete kdc_;
        // Deleting a null pointer does nothing, so this line is harmless when the test that makes
        // this KDC did not run.
        delete small_dgram_kdc_;
        kdc_ = small_dgram_kdc_ = nullptr;
    }
    void SetUp() override {
        // A KDC that failed to start fails every test instead of letting it hang on network calls.
        // The message names the KDC's directory so its files can be inspected.
        if (!kdc_->started()) {
            GTEST_FAIL() << "the test KDC did not start; see " << kdc_->dir();
        }
        // Each test switches back to the shared KDC, because current_ and the environment outlive
        // a test that switched to another KDC through use().
        use(*kdc_);
        // Turns off MIT's replay cache for the in-process acceptor, so accepting tokens leaves no
        // replay state behind between cases and tests.
        setenv("KRB5RCACHETYPE", "none", 1);
        // With the override unset, a test only gets a KDC URL if it calls kdc_url; otherwise
        // discovery falls back to the Kerberos configuration.
        unsetenv(std::string(auth::KDC_URL_ENV).c_str());
    }
    void TearDown() override { unsetenv(std::string(auth::KDC_URL_ENV).c_str()); }

    // The Kerberos configuration and the acceptor's keytab both come from k. Call this before
    // making a mechanism or an Acceptor, so that both sides talk to the same KDC.
    void use(const Kdc& k) {
        current_ = &k;
        setenv("KRB5_CONFIG", k["KRB5_CONFIG"].c_str(), 1);
        krb5_gss_register_acceptor_identity(k["KDC_KEYTAB"].c_str());
    }
    void kdc_url(const std::string& scheme, const Kdc& k) {
        setenv(std::string(auth::KDC_URL_ENV).c_str(),
               (scheme + "://127.0.0.1:" + k["KDC_PORT"]).c_str(), 1);
    }

    // Gives the KDC's configured user and realm. An empty password stands for the KDC's real
    // password, so alice("Wrong-Horse-9") is the right user with a wrong password.
    auth::Credentials alice(std::string password = "") const {
        return {current_->operator[]("KDC_USER"),
                auth::SecretText::from_text(password.empty() ? current_->operator[]("KDC_PASSWORD")
                                                             : password),
                current_->operator[]("KDC_REALM")};
    }

    // Where the system's sources (this test's environment and configuration) put the KDC.
    static std::optional<auth::KdcLocation> locate(const auth::KdcLookup& lookup) {
        return auth::discover_kdc(lookup.realm, lookup.role, rdp::io::system_kdc_sources());
    }

    // None when no KDC is found for the user's realm.
    std::unique_ptr<auth::Mechanism> mechanism(const auth::Credentials& c,
                                               const std::string& host = "") {
        // host defaults to the KDC's service host. Callers pass another host to ask for a service
        // ticket the KDC does not know.
        const std::string server = host.empty() ? current_->operator[]("KDC_SERVICE_HOST") : host;
        auto lookup = auth::users_kdc_lookup(c, server);
        auto where = lookup ? locate(*lookup) : std::nullopt;
        if (!where) return nullptr;
        // A mechanism that cannot be built also yields nullptr, so a null result does not by
        // itself mean discovery failed.
        auto m = auth::make_kerberos_mechanism(c, server, std::move(*where));
        if (!m) return nullptr;
        return std::move(*m);
    }

    // The client does its network work on pool_, while the coroutine is spawned onto a fresh
    // io_context. run() returns only once that context runs out of work, so fut.get() is ready and
    // yields either the reply or the transport's error.
    rdp::StackResult<Bytes> carry(const auth::KdcRequest& r) {
        worker::KdcNetworkClient client(pool_.get_executor(), std::chrono::seconds(10));
        asio::io_context io;
        auto fut = asio::co_spawn(io, client.send(r), asio::use_future);
        io.run();
        return fut.get();
    }

    // Runs the mechanism's KDC exchanges until it has a context token for the peer.
    errors::Result<auth::MechOutput> to_ap_req(auth::Mechanism& m) {
        // Starts with empty input. Each round answers one thing the mechanism asks for: a KDC
        // location through locate, which may be nullopt, or a request to carry. The loop is capped
        // at 20 rounds, so a mechanism that keeps asking ends the test instead of spinning; it
        // then returns an output that still asks.
        auto out = m.step({});
        for (int i = 0; out && out->asks_caller() && i < 20; ++i) {
            if (out->kdc_lookup) {
                out = m.kdc_located(locate(*out->kdc_lookup));
                continue;
            }
            // No check is made here: the loop reads an output that asks the caller for something
            // other than a lookup as one that carries a request.
            const auth::KdcRequest& r = *out->kdc_request;
            carried_.push_back({r.transport, r.data.size()});
            auto reply = carry(r);
            // A transport failure ends the exchange with the carrier's own text. The mechanism
            // never sees it.
            if (!reply) return errors::fail(reply.error().text());
            out = m.kdc_reply(std::move(*reply));
        }
        return out;
    }

    static const Kdc* current_;
    static Kdc* kdc_;
    static Kdc* small_dgram_kdc_;
    // A single thread carries the worker client's I/O. Each test instance gets its own pool and
    // its own carried_ log.
    asio::thread_pool pool_{1};
    std::vector<Carried> carried_;
};
const Kdc* KerberosKdc::current_ = nullptr;
Kdc* KerberosKdc::kdc_ = nullptr;
Kdc* KerberosKdc::small_dgram_kdc_ = nullptr;

using auth_test::Acceptor;

// Copies bytes up to the first zero byte, so the literals passed in must not contain one.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST_F(KerberosKdc, TicketsOverEachTransport) {
    struct Case {
        const char* name;
        // The empty-scheme case also unsets the override on each pass, because an earlier case in
        // the loop set it.
        std::string scheme;  // "" : the KDC comes from the Kerberos configuration
        auth::KdcTransport transport;
    } cases[] = {
        {"TORVANEL_KDC_URL tcp://", "tcp", auth::KdcTransport::tcp},
        {"TORVANEL_KDC_URL udp://", "udp", auth::KdcTransport::udp},
        {"kdc of the realm in the configuration", "", auth::KdcTransport::tcp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // carried_ is cleared for each case, so the transport checks below see only this case's
        // requests.
        carried_.clear();
        if (c.scheme.empty()) unsetenv(std::string(auth::KDC_URL_ENV).c_str());
        else kdc_url(c.scheme, *kdc_);
        auto m = mechanism(alice());
        ASSERT_TRUE(m) << "a KDC is found";
        auto out = to_ap_req(*m);
        ASSERT_THAT(out, Succeeded());
        // No request is pending once the mechanism has produced a context token.
        EXPECT_FALSE(out->kdc_request);
        EXPECT_FALSE(out->complete) << "mutual authentication waits for the AP-REP";
        // At least the AS exchange and the TGS exchange.
        ASSERT_GE(carried_.size(), 2u);
        // Every request, including any retry, must use the transport the case names. In the
        // configuration case, tcp is expected.
        for (const auto& k : carried_) EXPECT_EQ(k.transport, c.transport);

        Acceptor acceptor;
        auto rep = acceptor.accept(out->token);
        ASSERT_TRUE(rep) << acceptor.error();
        // The acceptor sees the client as user@realm, built from the same KDC values alice() used.
        EXPECT_EQ(acceptor.client_name(), (*kdc_)["KDC_USER"] + "@" + (*kdc_)["KDC_REALM"]);
        // Feeding the AP-REP completes the context, and an empty token means nothing more needs to
        // go to the server.
        auto done = m->step(*rep);
        ASSERT_THAT(done, Succeeded());
        EXPECT_TRUE(done->complete);
        EXPECT_TRUE(done->token.empty());
    }
}

TEST_F(KerberosKdc, ResponseTooBigOverUdpIsAskedAgainOverTcp) {
    // A KDC of its own that answers every UDP reply above 300 bytes with "response too big".
    small_dgram_kdc_ = new Kdc("KDC_MAX_DGRAM=300");
    ASSERT_TRUE(small_dgram_kdc_->started());
    // Switches the configuration and keytab to this KDC; the next test's SetUp switches them back.
    use(*small_dgram_kdc_);
    kdc_url("udp", *small_dgram_kdc_);
    auto m = mechanism(alice());
    ASSERT_TRUE(m);
    auto out = to_ap_req(*m);
    ASSERT_THAT(out, Succeeded());
    ASSERT_GE(carried_.size(), 2u);
    // The first request goes over UDP. At least the last one has fallen back to TCP after a reply
    // too big for 300 bytes.
    EXPECT_EQ(carried_.front().transport, auth::KdcTransport::udp);
    EXPECT_EQ(carried_.back().transport, auth::KdcTransport::tcp);
    Acceptor acceptor;
    EXPECT_TRUE(acceptor.accept(out->token)) << acceptor.error();
}

TEST_F(KerberosKdc, ContextFlagsAndMessageProtection) {
    kdc_url("tcp", *kdc_);
    auto m = mechanism(alice());
    ASSERT_TRUE(m);
    auto out = to_ap_req(*m);
    ASSERT_THAT(out, Succeeded());
    Acceptor acceptor;
    auto rep = acceptor.accept(out->token);
    ASSERT_TRUE(rep) << acceptor.error();
    // The acceptor must see mutual authentication, replay and sequence detection, confidentiality
    // and integrity all requested.
    for (OM_uint32 f : {GSS_C_MUTUAL_FLAG, GSS_C_REPLAY_FLAG, GSS_C_SEQUENCE_FLAG, GSS_C_CONF_FLAG,
                        GSS_C_INTEG_FLAG}) {
        EXPECT_TRUE(acceptor.flags() & f) << "flag " << f;
    }
    // wrap must fail until step has taken the AP-REP.
    EXPECT_FALSE(m->wrap(text("too early"))) << "no protection before the AP-REP";
    ASSERT_TRUE(m->step(*rep));

    // Our tokens, in order, as the acceptor reads them.
    const Bytes pubkey = text("0\x82\x01\x0a the server's public key, say");
    // Three tokens in a row, so the acceptor checks a sequence rather than a single token. conf ==
    // 1 means each token was sealed, not only signed.
    for (int i = 0; i < 3; ++i) {
        auto w = m->wrap(pubkey);
        ASSERT_THAT(w, Succeeded());
        int conf = 0;
        auto plain = acceptor.unwrap(*w, &conf);
        ASSERT_TRUE(plain) << "gss_unwrap refused token " << i;
        EXPECT_EQ(*plain, pubkey);
        EXPECT_EQ(conf, 1);
    }
    // An empty message still produces a valid token that unwraps to nothing.
    auto empty = m->wrap({});
    ASSERT_THAT(empty, Succeeded());
    EXPECT_EQ(acceptor.unwrap(*empty), Bytes{});
    const Bytes mech_list = text("\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02");
    auto mic = m->get_mic(mech_list);
    ASSERT_THAT(mic, Succeeded());
    EXPECT_EQ(acceptor.verify_mic(mech_list, *mic), GSS_S_COMPLETE);

    // The acceptor's tokens, sealed and integrity-only, and its MIC.
    for (bool conf : {true, false, true}) {
        const Bytes reply = text(conf ? "sealed answer" : "signed answer");
        auto plain = m->unwrap(acceptor.wrap(reply, conf));
        ASSERT_THAT(plain, Succeeded());
        EXPECT_EQ(*plain, reply);
    }
    auto verified = m->verify_mic(mech_list, acceptor.mic(mech_list));
    EXPECT_THAT(verified, Succeeded());

    // Reordered and repeated acceptor tokens are read, as RFC 4121 wants it for a context
    // without replay detection of its own; altered ones are refused.
    const Bytes first = acceptor.wrap(text("one"));
    const Bytes second = acceptor.wrap(text("two"));
    auto early = m->unwrap(second);
    ASSERT_THAT(early, Succeeded()) << "out of order";
    EXPECT_EQ(*early, text("two"));
    ASSERT_TRUE(m->unwrap(first));
    EXPECT_TRUE(m->unwrap(first)) << "repeated";
    Bytes altered = second;
    // Flipping the lowest bit of the last byte has to break the token's check.
    altered.back() ^= 1;
    EXPECT_FALSE(m->unwrap(altered));
    EXPECT_FALSE(m->verify_mic(text("another list"), acceptor.mic(mech_list)));

    // The final mechListMIC as some Windows acceptors sign it: sequence number 0, under the
    // acceptor's subkey, after the acceptor has already sent tokens of its own.
    auto subkey = acceptor.session_key();
    ASSERT_TRUE(subkey) << "the acceptor's subkey";
    // The acceptor's subkey comes back as a pair of key type and key bytes, and becomes the key
    // type and secret of a Key.
    const auth::krb::Key key{std::int32_t(subkey->first),
                             auth::krb::Secret{auth::krb::View(subkey->second)}};
    auto zero = auth::krb::cfx_mic({&key, true}, auth::krb::Sender::acceptor, 0, mech_list);
    ASSERT_THAT(zero, Succeeded());
    auto accepted = m->verify_mic(mech_list, *zero);
    EXPECT_THAT(accepted, Succeeded());
    // One byte near the start, one further in, and the last byte are each altered by a single bit,
    // and every one of these tokens must be refused.
    for (std::size_t i : {std::size_t(2), std::size_t(15), zero->size() - 1}) {
        Bytes bad = *zero;
        bad[i] ^= 0x04;
        EXPECT_FALSE(m->verify_mic(mech_list, bad)) << "altered byte " << i;
    }
}

TEST_F(KerberosKdc, FailuresNameTheStepAndNeverThePassword) {
    kdc_url("tcp", *kdc_);
    struct Case {
        const char* name;
        auth::Credentials credentials;
        std::string host;
        const char* context;
    } cases[] = {
        {"wrong password", alice("Wrong-Horse-9"), "", "Kerberos initial ticket"},
        {"unknown user",
         {"mallory", "Wrong-Horse-9", (*kdc_)["KDC_REALM"]},
         "",
         "Kerberos initial ticket"},
        {"unknown service", alice(), "nowhere.torvanel.test", "Kerberos service ticket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mechanism(c.credentials, c.host);
        ASSERT_TRUE(m);
        auto out = to_ap_req(*m);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().outermost(), c.context) << out.error().one_line();
        // "Horse" appears in the wrong password of both failing cases, so finding it would mean
        // the password leaked into the error text.
        EXPECT_EQ(out.error().one_line().find("Horse"), std::string::npos);
        EXPECT_FALSE(m->step({})) << "a failed mechanism stays failed";
    }
}

// A KRB-ERROR in place of the AP-REP, as a GSS token and bare, made by MIT's krb5.
Bytes krb_error(krb5_error_code code, const char* etext) {
    krb5_context ctx;
    EXPECT_EQ(krb5_init_context(&ctx), 0);
    krb5_error e{};
    // krb5 error codes are com_err values offset by ERROR_TABLE_BASE_krb5, while the message
    // carries the protocol number. Taking the base off gives 37 for KRB5KRB_AP_ERR_SKEW, the
    // number the test expects.
    e.error = code - ERROR_TABLE_BASE_krb5;
    krb5_timeofday(ctx, &e.stime);
    krb5_parse_name(ctx, "TERMSRV/host@TORVANEL.TEST", &e.server);
    e.text.data = const_cast<char*>(etext);
    e.text.length = unsigned(std::strlen(etext));
    krb5_data out{};
    // The EXPECTs record a failure but carry on, so a failed build shows up as a test failure, not
    // a crash.
    EXPECT_EQ(krb5_mk_error(ctx, &e, &out), 0);
    Bytes bytes(out.data, out.data + out.length);
    krb5_free_data_contents(ctx, &out);
    krb5_free_principal(ctx, e.server);
    krb5_free_context(ctx);
    return bytes;
}

TEST_F(KerberosKdc, AnErrorFromTheAcceptorIsReported) {
    kdc_url("tcp", *kdc_);
    const Bytes bare = krb_error(KRB5KRB_AP_ERR_SKEW, "clocks differ");
    // The second byte is the length of everything after it: the 13 listed header bytes that follow
    // it, plus the bare message.
    Bytes framed = {0x60, std::uint8_t(13 + bare.size()),
                    0x06, 0x09,
                    0x2a, 0x86,
                    0x48, 0x86,
                    0xf7, 0x12,
                    0x01, 0x02,
                    0x02, 0x03,
                    0x00};
    framed.insert(framed.end(), bare.begin(), bare.end());
    // Keeps that length below 0x80, so one byte suffices in DER short form and the uint8_t cast
    // above loses nothing.
    ASSERT_LT(13 + bare.size(), 0x80u);
    // Both forms must produce the same error. Each gets a fresh mechanism, since one that failed
    // stays failed.
    for (const Bytes& token : {framed, bare}) {
        auto m = mechanism(alice());
        ASSERT_TRUE(m);
        ASSERT_TRUE(to_ap_req(*m));
        auto refused = m->step(token);
        EXPECT_THAT(
            refused,
            FailedWith(
                "Kerberos: the server refused the AP-REQ: KRB_AP_ERR_SKEW (37): clock skew too "
                "great (clocks differ)"));
    }
}

using auth_test::CredsspServer;

// UDP is tried as well as TCP, and carried_ is cleared per scheme, so the transport check below
// covers only that scheme's requests.
TEST_F(KerberosKdc, WholeCredsspExchangeOverSpnego) {
    for (const char* scheme : {"tcp", "udp"}) {
        SCOPED_TRACE(scheme);
        kdc_url(scheme, *kdc_);
        carried_.clear();
        const Bytes public_key = text("\x30\x82\x01\x0a\x02\x82\x01\x01 an RSA key");
        auto client = auth::credssp::CredsspClient::start(alice(), public_key,
                                                          (*kdc_)["KDC_SERVICE_HOST"]);
        CredsspServer server(public_key);
        auto step = client.step({});
        // Capped at 30 steps. KDC lookups and requests are answered locally; every other step
        // hands the client's message to the server.
        for (int i = 0; i < 30 && step; ++i) {
            if (step->kind == auth::credssp::Step::Kind::kdc_lookup) {
                step = client.kdc_located(locate(*step->lookup));
                continue;
            }
            if (step->kind == auth::credssp::Step::Kind::kdc_request) {
                carried_.push_back({step->kdc->transport, step->kdc->data.size()});
                auto reply = carry(*step->kdc);
                ASSERT_THAT(reply, Succeeded());
                step = client.kdc_reply(std::move(*reply));
                continue;
            }
            auto answer = server.take(step->message);
            // When the client expects no reply, its last message has already gone to the server
            // and the loop ends. The server's answer is only checked when the client needs one.
            if (!step->expects_reply) break;
            ASSERT_TRUE(answer) << server.error();
            step = client.step(*answer);
        }
        ASSERT_THAT(step, Succeeded());
        EXPECT_TRUE(client.done());
        EXPECT_EQ(server.error(), "");
        // The delegated user name and password must arrive at the server unchanged.
        ASSERT_TRUE(server.delegated()) << "the credentials reached the server";
        EXPECT_EQ(server.delegated()->user, (*kdc_)["KDC_USER"]);
        EXPECT_EQ(server.delegated()->password, (*kdc_)["KDC_PASSWORD"]);
        EXPECT_EQ(server.gss().client_name(), (*kdc_)["KDC_USER"] + "@" + (*kdc_)["KDC_REALM"]);
        ASSERT_GE(carried_.size(), 2u) << "Kerberos was used, with its KDC exchanges";
        for (const auto& k : carried_) {
            EXPECT_EQ(k.transport, std::string(scheme) == "tcp" ? auth::KdcTransport::tcp
                                                                : auth::KdcTransport::udp);
        }
    }
}

}  // namespace
