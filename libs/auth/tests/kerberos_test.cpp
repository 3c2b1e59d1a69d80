// Kerberos without a KDC: the realm rules, KDC discovery and its parsers, the requests the
// mechanism raises, and the RFC 4121 message tokens checked against each other.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/credssp.hpp"
#include "auth/der.hpp"
#include "auth/kdc_discovery.hpp"
#include "auth/kerberos.hpp"
#include "auth/kerberos_config.hpp"
#include "errors/testing/matchers.hpp"
#include "freed_block_scan.hpp"
#include "krb/client.hpp"
#include "krb/crypto.hpp"
#include "krb/tokens.hpp"

using errors::testing::FailedWith;
using errors::testing::Succeeded;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Where {
    auth::KdcTransport transport;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path = "";
};

void expect_location(const std::optional<auth::KdcLocation>& got, const Where& want) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->transport, want.transport);
    EXPECT_EQ(got->url.host, want.host);
    EXPECT_EQ(got->url.port, want.port);
    EXPECT_EQ(got->url.path, want.path);
}

TEST(KdcDiscovery, EnvironmentUrl) {
    using T = auth::KdcTransport;
    struct Case {
        const char* text;
        std::optional<Where> want;
        const char* error;
    } cases[] = {
        {"tcp://kdc.example.test", Where{T::tcp, "kdc.example.test", std::nullopt}, ""},
        {"UDP://192.0.2.7:750", Where{T::udp, "192.0.2.7", 750}, ""},
        {"tcp://[2001:db8::1]:88", Where{T::tcp, "[2001:db8::1]", 88}, ""},
        {"https://proxy.example.test/KdcProxy",
         Where{T::https, "proxy.example.test", std::nullopt, "/KdcProxy"}, ""},
        {"http://proxy.example.test:8080/k", Where{T::http, "proxy.example.test", 8080, "/k"}, ""},
        {"ftp://kdc.example.test", std::nullopt, "unsupported KDC URL scheme \"ftp\""},
        {"kdc.example.test:88", std::nullopt, "KDC URL has no scheme"},
        {"tcp://", std::nullopt, "KDC URL has no host"},
        {"tcp://:88", std::nullopt, "KDC URL has no host"},
        {"tcp://kdc:0", std::nullopt, "invalid port in KDC URL"},
        {"tcp://kdc:65536", std::nullopt, "invalid port in KDC URL"},
        {"tcp://kdc:8x", std::nullopt, "invalid port in KDC URL"},
        {"tcp://kdc:", std::nullopt, "invalid port in KDC URL"},
        {"tcp://[::1", std::nullopt, "unclosed '[' in KDC address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = auth::parse_kdc_url(c.text);
        if (c.want) {
            ASSERT_THAT(got, Succeeded());
            expect_location(*got, *c.want);
        } else {
            EXPECT_THAT(got, FailedWith(c.error));
        }
    }
}

TEST(KdcDiscovery, ConfiguredEntries) {
    using T = auth::KdcTransport;
    struct Case {
        const char* entry;
        std::optional<Where> want;
    } cases[] = {
        {"kdc1.example.test", Where{T::tcp, "kdc1.example.test", std::nullopt}},
        {"  kdc1.example.test:750 ", Where{T::tcp, "kdc1.example.test", 750}},
        {"tcp/kdc1.example.test:88", Where{T::tcp, "kdc1.example.test", 88}},
        {"udp/kdc1.example.test", Where{T::udp, "kdc1.example.test", std::nullopt}},
        {"[2001:db8::2]:88", Where{T::tcp, "[2001:db8::2]", 88}},
        {"https://proxy.example.test/KdcProxy",
         Where{T::https, "proxy.example.test", std::nullopt, "/KdcProxy"}},
        {"", std::nullopt},
        {"kdc1:notaport", std::nullopt},
        {"kdc1/path", std::nullopt},
        {"tcp://kdc1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto got = auth::parse_configured_kdc(c.entry);
        if (c.want) expect_location(got, *c.want);
        else EXPECT_FALSE(got);
    }
}

Bytes name(std::initializer_list<const char*> labels, std::optional<std::uint8_t> pointer = {}) {
    Bytes out;
    for (const char* l : labels) {
        out.push_back(std::uint8_t(std::strlen(l)));
        out.insert(out.end(), l, l + std::strlen(l));
    }
    if (pointer) out.insert(out.end(), {0xC0, *pointer});
    else out.push_back(0);
    return out;
}

// A DNS response for _kerberos._tcp.example.test with the given answer records (each already
// encoded: name, type, class, TTL, length, data).
Bytes dns_response(const std::vector<Bytes>& answers) {
    Bytes m;
    const auto append = [&m](const Bytes& part) {
        for (std::uint8_t b : part) m.push_back(b);
    };
    append({0x12, 0x34, 0x81, 0x80, 0, 1, 0, std::uint8_t(answers.size()), 0, 0, 0, 0});
    append(name({"_kerberos", "_tcp", "example", "test"}));
    append({0, 33, 0, 1});
    for (const auto& a : answers) append(a);
    return m;
}

// An SRV answer whose owner name points back at the question (offset 12).
Bytes srv(std::uint16_t prio, std::uint16_t weight, std::uint16_t port, const Bytes& target) {
    Bytes rdata = {std::uint8_t(prio >> 8), std::uint8_t(prio),      std::uint8_t(weight >> 8),
                   std::uint8_t(weight),    std::uint8_t(port >> 8), std::uint8_t(port)};
    rdata.insert(rdata.end(), target.begin(), target.end());
    Bytes rr = {0xC0, 12, 0, 33, 0, 1, 0, 0, 0x0e, 0x10, 0, std::uint8_t(rdata.size())};
    for (std::uint8_t b : rdata) rr.push_back(b);
    return rr;
}
TEST(KdcDiscovery, SrvRecordsInPriorityAndWeightOrder) {
    const Bytes a_record = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    // "kdc-b" + pointer to "example.test" in the question (offset 12 + 15).
    const Bytes msg = dns_response({
        srv(10, 5, 88, name({"kdc-a", "example", "test"})), a_record,
        srv(5, 0, 750, name({"kdc-b"}, 27)), srv(10, 50, 88, name({"kdc-c", "example", "test"})),
        srv(1, 0, 0, name({})),  // "." : not offered
    });
    auto got = auth::parse_srv_response(msg);
    ASSERT_THAT(got, Succeeded());
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].target, "kdc-b.example.test");
    EXPECT_EQ((*got)[0].port, 750);
    EXPECT_EQ((*got)[1].target, "kdc-c.example.test");
    EXPECT_EQ((*got)[2].target, "kdc-a.example.test");

    for (std::size_t n = 0; n < msg.size(); ++n) {
        EXPECT_FALSE(auth::parse_srv_response(std::span(msg).first(n))) << "prefix of " << n;
    }
    // A name that points at itself, or forwards, never ends.
    Bytes loop = dns_response({srv(1, 1, 88, name({"x"}, 0))});
    loop[loop.size() - 1] = std::uint8_t(loop.size() - 4);
    EXPECT_FALSE(auth::parse_srv_response(loop));
}

// The sources of one lookup: a Kerberos configuration of the test's own, TORVANEL_KDC_URL as
// the test sets it, and DNS that knows only what the test puts into it and records what it
// was asked.
class Environment : public ::testing::Test {
protected:
    void SetUp() override {
        auth::krb::KerberosConfig config;
        auth::krb::parse_kerberos_config(
            "[libdefaults]\n    dns_lookup_kdc = false\n"
            "[realms]\n    CONFIG.TEST = {\n        kdc = udp/kdc.config.test:750\n"
            "        kdc = kdc2.config.test\n    }\n",
            config);
        sources_.configured_kdcs = config.kdcs;
        sources_.query_srv = [this](const std::string& name) {
            asked_.push_back(name);
            auto it = dns_.find(name);
            return it == dns_.end() ? std::vector<auth::SrvRecord>{} : it->second;
        };
    }
    void kdc_url(const char* v) {
        sources_.kdc_url = std::string(v);
        users_kdc_ = auth::discover_kdc("CONFIG.TEST", auth::RealmRole::users, sources_);
    }
    std::optional<auth::KdcLocation> discover(std::string_view realm,
                                              auth::RealmRole role = auth::RealmRole::users) {
        return auth::discover_kdc(realm, role, sources_);
    }

    auth::KdcSources sources_;
    std::map<std::string, std::vector<auth::SrvRecord>> dns_;
    std::vector<std::string> asked_;
    std::optional<auth::KdcLocation> users_kdc_;  // what kdc_url() makes of CONFIG.TEST
};

using KdcDiscoveryOrder = Environment;

TEST_F(KdcDiscoveryOrder, EnvironmentThenConfiguration) {
    auto configured = discover("CONFIG.TEST");
    expect_location(configured, Where{auth::KdcTransport::udp, "kdc.config.test", 750});
    EXPECT_EQ(configured->source, auth::KdcSource::configuration);

    kdc_url("tcp://env.example.test:88");
    auto env = discover("CONFIG.TEST");
    expect_location(env, Where{auth::KdcTransport::tcp, "env.example.test", 88});
    EXPECT_EQ(env->source, auth::KdcSource::environment);

    kdc_url("ftp://env.example.test");
    EXPECT_EQ(discover("CONFIG.TEST")->source, auth::KdcSource::configuration)
        << "a URL that does not parse is passed over";
    sources_.kdc_url = tv::unexpected(errors::Error("not valid Unicode"));
    EXPECT_EQ(discover("CONFIG.TEST")->source, auth::KdcSource::configuration)
        << "a URL that could not be read is passed over";
    kdc_url("");
    EXPECT_EQ(discover("CONFIG.TEST")->source, auth::KdcSource::configuration)
        << "an empty URL names no KDC";
    EXPECT_TRUE(asked_.empty()) << "DNS is asked only where nothing else knows the realm";
}

TEST_F(KdcDiscoveryOrder, DnsTcpRecordsThenUdpRecords) {
    dns_["_kerberos._udp.DNS.TEST"] = {{0, 0, 88, "kdc-udp.dns.test"}};
    auto udp = discover("DNS.TEST");
    expect_location(udp, Where{auth::KdcTransport::udp, "kdc-udp.dns.test", 88});
    EXPECT_EQ(udp->source, auth::KdcSource::dns);
    EXPECT_EQ(asked_,
              (std::vector<std::string>{"_kerberos._tcp.DNS.TEST", "_kerberos._udp.DNS.TEST"}));

    asked_.clear();
    dns_["_kerberos._tcp.DNS.TEST"] = {{0, 0, 1088, "kdc-tcp.dns.test"}};
    expect_location(discover("DNS.TEST"), Where{auth::KdcTransport::tcp, "kdc-tcp.dns.test", 1088});
    EXPECT_EQ(asked_, std::vector<std::string>{"_kerberos._tcp.DNS.TEST"});

    sources_.query_srv = nullptr;
    EXPECT_FALSE(discover("DNS.TEST")) << "no DNS, no KDC";
}

// The URL names the user's KDC: a realm a referral leads to is looked for elsewhere first.
TEST_F(KdcDiscoveryOrder, ReferralRealmsReachTheUrlOnlyAsTheLastResort) {
    kdc_url("tcp://env.example.test:88");
    struct Case {
        const char* realm;
        auth::RealmRole role;
        auth::KdcSource want;
        std::vector<std::string> dns_asked;
    } cases[] = {
        {"CONFIG.TEST", auth::RealmRole::users, auth::KdcSource::environment, {}},
        {"CONFIG.TEST", auth::RealmRole::referral, auth::KdcSource::configuration, {}},
        {"UNKNOWN.INVALID",
         auth::RealmRole::referral,
         auth::KdcSource::environment,
         {"_kerberos._tcp.UNKNOWN.INVALID", "_kerberos._udp.UNKNOWN.INVALID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.realm) + (c.role == auth::RealmRole::users ? " (user's)" : ""));
        asked_.clear();
        auto got = discover(c.realm, c.role);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->source, c.want);
        EXPECT_EQ(asked_, c.dns_asked);
    }
}

using KerberosRequests = Environment;

std::unique_ptr<auth::Mechanism> make(const auth::Credentials& c,
                                      const std::optional<auth::KdcLocation>& kdc,
                                      std::string_view host = "rdp") {
    if (!kdc) return nullptr;
    auto m = auth::make_kerberos_mechanism(c, host, *kdc);
    return m ? std::move(*m) : nullptr;
}

TEST_F(KerberosRequests, NoRealmOrNoServerMeansNoKerberos) {
    kdc_url("tcp://127.0.0.1:1");
    EXPECT_FALSE(make({"alice", "pw", ""}, users_kdc_));
    EXPECT_FALSE(make({"alice", "pw", "config.test"}, users_kdc_, ""));
    EXPECT_TRUE(make({"alice", "pw", "config.test"}, users_kdc_));
    EXPECT_FALSE(auth::users_kdc_lookup({"alice", "pw", ""}, "rdp")) << "no realm, no lookup";
    EXPECT_FALSE(auth::users_kdc_lookup({"alice", "pw", "config.test"}, ""));
}

// The client principal of an AS-REQ: its name type, name components and realm, and whether
// the canonicalize option (KDC option bit 15) is set. Read with the library's DER reader.
struct AsReqClient {
    std::int64_t name_type = -1;
    std::vector<std::string> names;
    std::string realm;
    bool canonicalize = false;
};
std::optional<AsReqClient> as_req_client(std::span<const std::uint8_t> as_req) {
    namespace der = auth::der;
    auto app = der::read(as_req);
    if (!app || app->tag != 0x6a) return std::nullopt;
    auto seq = der::read(app->content);
    if (!seq || seq->tag != der::SEQUENCE) return std::nullopt;
    der::Reader r(seq->content);
    std::optional<std::span<const std::uint8_t>> body;
    while (!r.empty()) {
        auto e = r.any();
        if (!e) return std::nullopt;
        if (e->tag == der::context(4)) body = e->content;
    }
    if (!body) return std::nullopt;
    auto req = der::unwrap_explicit(*body, der::SEQUENCE);
    if (!req) return std::nullopt;
    der::Reader b(*req);
    AsReqClient out;
    auto options = b.expect(der::context(0));
    auto bits = options ? der::unwrap_explicit(*options, der::BIT_STRING) : options;
    if (!bits || bits->size() < 3) return std::nullopt;
    out.canonicalize = ((*bits)[2] & 0x01) != 0;  // after the unused-bits octet, bit 15
    auto cname = b.expect(der::context(1));
    auto principal = cname ? der::unwrap_explicit(*cname, der::SEQUENCE) : cname;
    auto realm = b.expect(der::context(2));
    if (!principal || !realm) return std::nullopt;
    der::Reader p(*principal);
    auto type = p.expect(der::context(0));
    auto strings = p.expect(der::context(1));
    if (!type || !strings) return std::nullopt;
    auto ti = der::unwrap_explicit(*type, der::INTEGER);
    auto tv = ti ? der::to_integer(*ti) : errors::Result<std::int64_t>(0);
    auto list = der::unwrap_explicit(*strings, der::SEQUENCE);
    if (!ti || !tv || !list) return std::nullopt;
    out.name_type = *tv;
    der::Reader l(*list);
    while (!l.empty()) {
        auto n = l.any();
        if (!n) return std::nullopt;
        out.names.emplace_back(n->content.begin(), n->content.end());
    }
    auto rs = der::read(*realm);
    if (!rs) return std::nullopt;
    out.realm.assign(rs->content.begin(), rs->content.end());
    return out;
}

// The name forms through the real CredSSP client, as far as the KDC sees them.
TEST_F(KerberosRequests, NameFormsInTheClientPrincipal) {
    kdc_url("tcp://127.0.0.1:1");
    struct Case {
        const char* user;
        const char* domain;
        std::int64_t name_type;  // 1 NT-PRINCIPAL, 10 NT-ENTERPRISE; 0: no Kerberos at all
        const char* name;
        const char* realm;
        bool canonicalize;
    } cases[] = {
        {"alice", "config.test", 1, "alice", "CONFIG.TEST", false},
        {"CONFIG\\alice", "", 1, "alice", "CONFIG", false},
        {"CONFIG\\alice", "OTHER.TEST", 1, "alice", "CONFIG", false},
        {"alice@mail.example.test", "config.test", 10, "alice@mail.example.test", "CONFIG.TEST",
         true},
        {"alice@config.test", "", 10, "alice@config.test", "CONFIG.TEST", true},
        {".\\alice", "config.test", 0, "", "", false},
        {"alice", "", 0, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.domain);
        auto client = auth::credssp::CredsspClient::start({c.user, "Secret-Pass-1", c.domain},
                                                          {0x30, 0x00}, "rdp.config.test");
        auto step = client.step({});
        ASSERT_THAT(step, Succeeded());
        if (c.name_type == 0) {
            EXPECT_EQ(step->kind, auth::credssp::Step::Kind::send) << "NTLM, no KDC";
            continue;
        }
        ASSERT_EQ(step->kind, auth::credssp::Step::Kind::kdc_lookup);
        EXPECT_EQ(step->lookup->realm, c.realm);
        EXPECT_EQ(step->lookup->role, auth::RealmRole::users);
        step = client.kdc_located(users_kdc_);
        ASSERT_THAT(step, Succeeded());
        ASSERT_EQ(step->kind, auth::credssp::Step::Kind::kdc_request);
        auto got = as_req_client(std::span(step->kdc->data).subspan(4));
        ASSERT_TRUE(got) << "an AS-REQ with a client principal";
        EXPECT_EQ(got->name_type, c.name_type);
        EXPECT_EQ(got->names, std::vector<std::string>{c.name});
        EXPECT_EQ(got->realm, c.realm);
        EXPECT_EQ(got->canonicalize, c.canonicalize);
    }
}

TEST_F(KerberosRequests, FirstRequestIsFramedForItsTransport) {
    struct Case {
        const char* url;
        auth::KdcTransport transport;
        bool prefixed;
    } cases[] = {
        {"tcp://127.0.0.1:1", auth::KdcTransport::tcp, true},
        {"udp://127.0.0.1:1", auth::KdcTransport::udp, false},
        {"https://proxy.example.test/KdcProxy", auth::KdcTransport::https, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        kdc_url(c.url);
        auto m = make({"alice", "Secret-Pass-1", "config.test"}, users_kdc_);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::vector<std::uint8_t>(m->oid_der().begin(), m->oid_der().end()),
                  std::vector<std::uint8_t>(auth::KERBEROS_OID_DER.begin(),
                                            auth::KERBEROS_OID_DER.end()));
        auto out = m->step({});
        ASSERT_THAT(out, Succeeded());
        ASSERT_TRUE(out->kdc_request);
        const auto& r = *out->kdc_request;
        EXPECT_EQ(r.transport, c.transport);
        EXPECT_EQ(r.url.host, auth::parse_kdc_url(c.url)->url.host);
        const std::size_t skip = c.prefixed ? 4 : 0;
        ASSERT_GT(r.data.size(), skip);
        if (c.prefixed) {
            const std::uint32_t n = (std::uint32_t(r.data[0]) << 24) | (r.data[1] << 16) |
                                    (r.data[2] << 8) | r.data[3];
            EXPECT_EQ(n, r.data.size() - 4);
        }
        EXPECT_EQ(r.data[skip], 0x6a) << "an AS-REQ";
        const std::string raw(r.data.begin(), r.data.end());
        EXPECT_EQ(raw.find("Secret-Pass-1"), std::string::npos);
    }
}

TEST_F(KerberosRequests, BadRepliesAndCallsOutOfTurn) {
    kdc_url("tcp://127.0.0.1:1");
    struct Case {
        const char* name;
        Bytes reply;
        const char* outermost;
    } cases[] = {
        {"shorter than the prefix", {0, 0, 1}, "Kerberos: KDC reply without its length"},
        {"prefix longer than the message",
         {0, 0, 0, 5, 1, 2},
         "Kerberos: KDC reply length does not match its prefix"},
        {"prefix shorter than the message",
         {0, 0, 0, 1, 1, 2},
         "Kerberos: KDC reply length does not match its prefix"},
        {"not a Kerberos message", {0, 0, 0, 3, 0x30, 0x01, 0x00}, "Kerberos initial ticket"},
        {"empty message", {0, 0, 0, 0}, "Kerberos: empty KDC reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = make({"alice", "pw", "config.test"}, users_kdc_);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->kdc_reply({0, 0, 0, 0})) << "no request raised yet";
        EXPECT_FALSE(m->kdc_located(users_kdc_)) << "no lookup asked";
        auto first = m->step({});
        ASSERT_TRUE(first && first->kdc_request);
        EXPECT_FALSE(m->wrap(Bytes{1}));
        auto out = m->kdc_reply(c.reply);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().outermost(), c.outermost) << out.error().one_line();
        EXPECT_FALSE(m->step({})) << "a failed mechanism stays failed";
    }
}

// Message tokens, one side made by the initiator and read as the acceptor and back.
class CfxTokens : public ::testing::TestWithParam<std::int32_t> {
protected:
    void SetUp() override { key_ = std::move(*auth::krb::random_key(GetParam())); }
    auth::krb::CfxKey k(bool acceptor_subkey = true) { return {&key_, acceptor_subkey}; }

    auth::krb::Key key_;
};

using auth::krb::Sender;

TEST_P(CfxTokens, WrapRoundTripsBothWays) {
    const Bytes plain = {'p', 'u', 'b', 'k', 'e', 'y', 0, 1, 2, 3};
    for (Sender s : {Sender::initiator, Sender::acceptor}) {
        for (std::uint64_t seq : {0ull, 1ull, 0x1234567890ull}) {
            auto token = auth::krb::cfx_wrap(k(), s, seq, plain);
            ASSERT_THAT(token, Succeeded());
            EXPECT_EQ((*token)[2] & 0x01, s == Sender::acceptor ? 1 : 0);
            auto back = auth::krb::cfx_unwrap(k(), s, *token);
            ASSERT_THAT(back, Succeeded());
            EXPECT_EQ(*back, plain);
        }
    }
}

TEST_P(CfxTokens, RotatedTokenIsRead) {
    // A token whose body is rotated right by RRC octets, as some acceptors send them.
    const Bytes plain = {'a', 'b', 'c'};
    Bytes token = *auth::krb::cfx_wrap(k(), Sender::acceptor, 7, plain);
    for (std::uint16_t rrc : {28, 12, 1000}) {
        Bytes rotated = token;
        const std::size_t body = rotated.size() - 16;
        std::rotate(rotated.begin() + 16, rotated.begin() + 16 + std::ptrdiff_t(body - rrc % body),
                    rotated.end());
        rotated[6] = std::uint8_t(rrc >> 8);
        rotated[7] = std::uint8_t(rrc);
        auto back = auth::krb::cfx_unwrap(k(), Sender::acceptor, rotated);
        ASSERT_THAT(back, Succeeded()) << rrc;
        EXPECT_EQ(*back, plain);
    }
}

TEST_P(CfxTokens, AnyDamageIsRefused) {
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    const Bytes token = *auth::krb::cfx_wrap(k(), Sender::acceptor, 3, plain);
    for (std::size_t n = 0; n < token.size(); ++n) {
        EXPECT_FALSE(auth::krb::cfx_unwrap(k(), Sender::acceptor, std::span(token).first(n)));
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (i == 6 || i == 7) continue;  // RRC: a changed rotation is a different token
        Bytes bad = token;
        bad[i] ^= 0x10;
        EXPECT_FALSE(auth::krb::cfx_unwrap(k(), Sender::acceptor, bad)) << "byte " << i;
    }
    EXPECT_FALSE(auth::krb::cfx_unwrap(k(), Sender::initiator, token)) << "direction";
    EXPECT_FALSE(auth::krb::cfx_unwrap(k(false), Sender::acceptor, token)) << "subkey flag";
    const auth::krb::Key other = std::move(*auth::krb::random_key(GetParam()));
    EXPECT_FALSE(auth::krb::cfx_unwrap({&other, true}, Sender::acceptor, token)) << "key";
}

TEST_P(CfxTokens, MicVerifiesOnlyItsMessage) {
    const Bytes msg = {0x30, 0x0b, 0x06, 0x09};
    for (Sender s : {Sender::initiator, Sender::acceptor}) {
        auto mic = auth::krb::cfx_mic(k(false), s, 9, msg);
        ASSERT_THAT(mic, Succeeded());
        EXPECT_TRUE(auth::krb::cfx_verify_mic(k(false), s, msg, *mic));
        EXPECT_FALSE(auth::krb::cfx_verify_mic(k(false), s, Bytes{0x30}, *mic));
        EXPECT_FALSE(auth::krb::cfx_verify_mic(k(true), s, msg, *mic));
        for (std::size_t n = 0; n < mic->size(); ++n) {
            EXPECT_FALSE(auth::krb::cfx_verify_mic(k(false), s, msg, std::span(*mic).first(n)));
        }
        for (std::size_t i = 0; i < mic->size(); ++i) {
            Bytes bad = *mic;
            bad[i] ^= 0x04;
            EXPECT_FALSE(auth::krb::cfx_verify_mic(k(false), s, msg, bad)) << "byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Enctypes, CfxTokens, ::testing::Values(18, 17, 20, 19));

TEST(CfxTokensRc4, OlderKeyTypesAreRefused) {
    const auth::krb::Key key = std::move(*auth::krb::random_key(23));
    auto token = auth::krb::cfx_wrap({&key, false}, Sender::initiator, 0, Bytes{1});
    EXPECT_THAT(
        token, FailedWith("Kerberos session key type rc4-hmac has no RFC 4121 message protection"));
}

// The authenticator carries the subkey in the clear until it is encrypted: no buffer it
// passes through on the way into the AP-REQ may go back to the heap unwiped.
TEST(KerberosSecrets, NoFreedBlockHoldsTheAuthenticatorSubkey) {
    namespace krb = auth::krb;
    for (std::int32_t enctype : {17, 18, 19, 20, 23}) {
        SCOPED_TRACE(krb::enctype_name(enctype));
        auto session = krb::random_key(enctype);
        auto subkey = krb::random_key(enctype);
        ASSERT_TRUE(session && subkey);
        krb::Credential cred;
        cred.client_realm = "CONFIG.TEST";
        cred.client = {krb::NT_PRINCIPAL, {"alice"}};
        cred.ticket.der = {0x61, 0x03, 0x30, 0x01, 0x00};
        cred.session_key = std::move(*session);
        krb::Authenticator a;
        a.crealm = cred.client_realm;
        a.cname = cred.client;
        a.cksum = krb::Checksum{0x8003, Bytes(24, 0)};
        a.ctime = 1'700'000'000;
        a.subkey = &*subkey;
        a.seq_number = 7;
        const auto key = subkey->value.view();
        scan::arm({std::span(key.data(), key.size())});
        auto ap_req = krb::make_ap_req(cred, krb::AP_OPTION_MUTUAL_REQUIRED, krb::USAGE_AP_REQ_AUTH,
                                       a);
        scan::armed = false;
        ASSERT_THAT(ap_req, Succeeded());
        EXPECT_GT(scan::freed.load(), 10u) << "the scan saw the encoding's blocks";
        EXPECT_EQ(scan::holding.load(), 0u) << "freed blocks that held the subkey";
    }
}

}  // namespace
