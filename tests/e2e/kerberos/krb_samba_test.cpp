// The library's own ticket exchanges against Samba's Active Directory domain controller,
// provisioned by the test on a loopback address of its own: a domain user gets the TERMSRV
// ticket of a machine account as user@realm, with the NetBIOS domain name as the realm (as
// DOMAIN\user gives it), and as a UPN whose suffix is not the realm's (an enterprise name that
// the KDC canonicalizes). Samba's replies carry a PAC, too big for UDP.

#include <gtest/gtest.h>

#include <memory>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "errors/testing/matchers.hpp"
#include "krb/client.hpp"
#include "session/kdc_client.hpp"
#include "ticket_steps.hpp"

namespace {

namespace asio = boost::asio;
using namespace auth::krb;
using errors::testing::Succeeded;

class SambaDc {
public:
    SambaDc() {
        char tmpl[] = "/tmp/tv-dc-XXXXXX";
        dir_ = mkdtemp(tmpl);
        started_ = std::system((std::string(SAMBA_DC_SCRIPT " start ") + dir_ + " >" + dir_ +
                                "/start.log 2>&1")
                                   .c_str()) == 0;
        std::ifstream env(dir_ + "/dc.env");
        for (std::string line; std::getline(env, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~SambaDc() {
        (void)std::system((std::string(SAMBA_DC_SCRIPT " stop ") + dir_).c_str());
        (void)std::system(("rm -rf " + dir_).c_str());
    }
    bool started() const { return started_ && values_.count("DC_ADDR"); }
    std::string operator[](const std::string& k) const {
        auto it = values_.find(k);
        return it == values_.end() ? "" : it->second;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    bool started_ = false;
    std::map<std::string, std::string> values_;
};

struct Outcome {
    errors::Result<void> result;
    std::vector<auth::KdcTransport> transports;
    std::shared_ptr<TicketClient> client;  // holds the service ticket
    const Credential* service = nullptr;
};

class KrbSamba : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dc_ = new SambaDc(); }
    static void TearDownTestSuite() {
        delete dc_;
        dc_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(dc_->started()) << "Samba's DC did not start; see " << dc_->dir();
    }

    TicketRequest request(PrincipalName client, std::string realm, bool canonicalize,
                          auth::KdcTransport t = auth::KdcTransport::tcp,
                          std::string password = "") {
        if (password.empty()) password = (*dc_)["DC_PASSWORD"];
        TicketRequest r;
        r.client = std::move(client);
        r.realm = std::move(realm);
        r.canonicalize = canonicalize;
        r.password = Secret(std::vector<std::uint8_t>(password.begin(), password.end()));
        r.service = {NT_SRV_INST, {"TERMSRV", (*dc_)["DC_SERVICE_HOST"]}};
        const std::string addr = (*dc_)["DC_ADDR"];
        // The one DC is the KDC of every realm asked for.
        dc_kdc_.transport = t;
        dc_kdc_.url.scheme = t == auth::KdcTransport::udp ? "udp" : "tcp";
        dc_kdc_.url.host = addr;
        r.kdcs.emplace(r.realm, dc_kdc_);
        return r;
    }

    Outcome run(TicketRequest req) {
        Outcome o{{}, {}, {}, nullptr};
        o.client = std::make_shared<TicketClient>(std::move(req));
        TicketClient& client = *o.client;
        const auth_test::Locate at_the_dc = [this](const std::string&) { return dc_kdc_; };
        auto first = auth_test::next_request(client, client.start(), at_the_dc);
        if (!first) {
            o.result = tv::unexpected(first.error());
            return o;
        }
        std::optional<auth::KdcRequest> pending = std::move(*first);
        for (int i = 0; pending && i < 20; ++i) {
            o.transports.push_back(pending->transport);
            worker::KdcNetworkClient carrier(pool_.get_executor(), std::chrono::seconds(10));
            asio::io_context io;
            auto fut = asio::co_spawn(io, carrier.send(*pending), asio::use_future);
            io.run();
            auto reply = fut.get();
            if (!reply) {
                o.result = errors::fail("carrying: " + reply.error().text());
                return o;
            }
            auto step = auth_test::next_request(client, client.reply(*reply), at_the_dc);
            if (!step) {
                o.result = tv::unexpected(step.error());
                return o;
            }
            pending = std::move(*step);
        }
        if (pending) o.result = errors::fail("too many exchanges");
        else o.service = &client.service();
        return o;
    }

    static SambaDc* dc_;
    auth::KdcLocation dc_kdc_;
    asio::thread_pool pool_{1};
};
SambaDc* KrbSamba::dc_ = nullptr;

// One test, so that one domain controller serves it all: its ports are fixed, and cases run
// as processes of their own would each provision a domain on the same address.
TEST_F(KrbSamba, DomainUserGetsTheTermsrvTicketInEachNameForm) {
    const std::string realm = (*dc_)["DC_REALM"];
    const struct {
        const char* form;
        PrincipalName client;
        std::string realm;
        bool canonicalize;
        const char* canonical_name;
    } cases[] = {
        {"user@realm", {NT_PRINCIPAL, {"alice"}}, realm, false, "alice"},
        {"DOMAIN\\user: the NetBIOS name as the realm",
         {NT_PRINCIPAL, {"alice"}},
         (*dc_)["DC_DOMAIN"],
         true,
         "alice"},
        {"UPN with another suffix", {NT_ENTERPRISE, {(*dc_)["DC_UPN"]}}, realm, true, "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        auto o = run(request(c.client, c.realm, c.canonicalize));
        ASSERT_THAT(o.result, Succeeded());
        EXPECT_EQ(o.service->client.text(), c.canonical_name);
        EXPECT_EQ(o.service->client_realm, realm) << "the realm the KDC canonicalized to";
        EXPECT_EQ(o.service->ticket.sname.text(), "TERMSRV/" + (*dc_)["DC_SERVICE_HOST"]);
        EXPECT_EQ(o.service->ticket.realm, realm);
    }

    // Replies with the PAC do not fit in a datagram.
    auto o = run(
        request({NT_PRINCIPAL, {"alice"}}, (*dc_)["DC_REALM"], false, auth::KdcTransport::udp));
    ASSERT_THAT(o.result, Succeeded());
    EXPECT_EQ(o.transports.front(), auth::KdcTransport::udp);
    EXPECT_EQ(o.transports.back(), auth::KdcTransport::tcp);

    auto wrong = run(request({NT_PRINCIPAL, {"alice"}}, (*dc_)["DC_REALM"], false,
                             auth::KdcTransport::tcp, "Wrong-Horse-9"));
    ASSERT_FALSE(wrong.result);
    const std::string text = wrong.result.error().one_line();
    EXPECT_EQ(text.rfind("Kerberos initial ticket: KDC_ERR_PREAUTH_FAILED (24)", 0), 0u) << text;
    EXPECT_EQ(text.find("Horse"), std::string::npos);
}

}  // namespace
