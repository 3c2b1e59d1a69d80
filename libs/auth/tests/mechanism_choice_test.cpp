// When Kerberos gives way to NTLM: the KDC's refusal codes that allow it, and the moments that
// do not (a token already sent, a failure that is no refusal of the KDC).

#include <gtest/gtest.h>

#include "auth/ntlm.hpp"
#include "errors/testing/matchers.hpp"
#include "log/log.hpp"
#include "mechanism_choice.hpp"

using errors::testing::FailedWith;
using errors::testing::Succeeded;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stands in for Kerberos: one KDC exchange, then either the KDC's refusal with `code`, or an
// AP-REQ token and, at the server's answer, that refusal.
class FakeKerberos final : public auth::Mechanism {
public:
    FakeKerberos(std::optional<std::int32_t> code, bool token_first)
        : code_(code), token_first_(token_first) {}
    std::span<const std::uint8_t> oid_der() const override { return OID; }
    errors::Result<auth::MechOutput> step(std::span<const std::uint8_t>) override {
        if (!asked_) {
            asked_ = true;
            auth::MechOutput o;
            o.kdc_request.emplace();
            return o;
        }
        return refuse();
    }
    errors::Result<auth::MechOutput> kdc_reply(std::vector<std::uint8_t>) override {
        if (token_first_) return auth::MechOutput{std::nullopt, Bytes{0x60, 0x00}, false};
        return refuse();
    }
    errors::Result<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t>) override {
        return errors::fail("no context");
    }
    errors::Result<std::vector<std::uint8_t>> unwrap(std::span<const std::uint8_t>) override {
        return errors::fail("no context");
    }
    errors::Result<std::vector<std::uint8_t>> get_mic(std::span<const std::uint8_t>) override {
        return errors::fail("no context");
    }
    errors::Result<void> verify_mic(std::span<const std::uint8_t>,
                                    std::span<const std::uint8_t>) override {
        return errors::fail("no context");
    }
    std::optional<std::int32_t> kdc_error_code() const override {
        return failed_ ? code_ : std::nullopt;
    }

private:
    errors::Result<auth::MechOutput> refuse() {
        failed_ = true;
        return errors::fail("Kerberos: refused");
    }
    static constexpr std::uint8_t OID[] = {0x06, 0x01, 0x01};
    std::optional<std::int32_t> code_;
    bool token_first_;
    bool asked_ = false;
    bool failed_ = false;
};

TEST(MechanismChoice, KerberosGivesWayToNtlmOnlyBeforeItsTokenAndOnlyForSomeRefusals) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> code;
        bool token_first;
        bool ntlm;
    } cases[] = {
        {"no client principal", 6, false, true},
        {"no service principal", 7, false, true},
        {"no common encryption type", 14, false, true},
        {"wrong password", 24, false, false},
        {"account locked or disabled", 18, false, false},
        {"password expired", 23, false, false},
        {"clock skew", 37, false, false},
        {"a code the table does not name", 60, false, false},
        {"a failure that is no refusal of the KDC", std::nullopt, false, false},
        {"refused after the AP-REQ went to the server", 7, true, false},
    };
    std::vector<std::string> lines;
    logging::install(*logging::Filter::parse("torvanel_auth=warn"),
                     [&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        auto m = auth::detail::kerberos_or_ntlm(
            std::make_unique<FakeKerberos>(c.code, c.token_first),
            std::make_unique<auth::ntlm::NtlmMechanism>(auth::Credentials{"alice", "pw", "DOM"},
                                                        "srv"),
            "DOM");
        auto first = m->step({});
        ASSERT_TRUE(first && first->kdc_request);
        auto out = m->kdc_reply({0, 0, 0, 0});
        if (c.token_first) {
            ASSERT_THAT(out, Succeeded());
            EXPECT_EQ(out->token, (Bytes{0x60, 0x00}));
            out = m->step(Bytes{0xa1, 0x00});
        }
        const bool warned = !lines.empty() &&
                            lines.back().find("falling back") != std::string::npos;
        EXPECT_EQ(warned, c.ntlm);
        if (!c.ntlm) {
            EXPECT_THAT(out, FailedWith("Kerberos: refused"));
            continue;
        }
        // NTLM's NEGOTIATE message, in the same exchange.
        ASSERT_THAT(out, Succeeded());
        const std::string token(out->token.begin(), out->token.end());
        EXPECT_EQ(token.rfind(std::string("NTLMSSP\0\x01", 9), 0), 0u);
        // From here on the mechanism is NTLM's (1.3.6.1.4.1.311.2.2.10).
        EXPECT_EQ(Bytes(m->oid_der().begin(), m->oid_der().end()),
                  (Bytes{0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a}));
    }
    logging::uninstall();
}

}  // namespace
