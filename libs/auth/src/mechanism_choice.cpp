// The choice of the mechanism CredSSP runs, as Windows' Negotiate package makes it: Kerberos
// under SPNEGO when the user's realm can be told and a KDC is found for it, NTLM otherwise, and
// NTLM in the same exchange when the KDC refuses the ticket for a reason NTLM does not share.

#include <cstdint>

#include "auth/kdc_discovery.hpp"
#include "auth/logon_name.hpp"
#include "auth/mechanism.hpp"
#include "auth/ntlm.hpp"
#include "auth/spnego.hpp"
#include "mechanism_choice.hpp"
#include "log/log.hpp"

namespace auth {

errors::Result<MechOutput> Mechanism::kdc_located(std::optional<KdcLocation>) {
    return errors::fail("no KDC lookup is awaited");
}

namespace {

constexpr std::string_view LOG_TARGET = "torvanel_auth::negotiate";
constexpr std::string_view KERBEROS_LOG_TARGET = "torvanel_auth::kerberos";
constexpr std::string_view FALLBACK_MESSAGE = "Kerberos not used, falling back to NTLM";

// When a refusal of the KDC lets the logon go on with NTLM, by its KRB-ERROR code
// (RFC 4120 7.5.9). Only refusals that say the ticket cannot exist fall back: the server or the
// user has no principal in the realm, or the two sides share no encryption type, all of which
// leave an NTLM logon of the same account as good as before. Everything that says something
// about the account or the password does not: NTLM would meet the same refusal, or would let a
// locked account try passwords by another road. A code not in the table does not fall back.
// Nor does anything once a Kerberos token has gone to the server (a server must not be able to
// force the weaker mechanism), or a failure to reach the KDC at all, which the caller's carrier
// reports and which ends the exchange before the library sees it.
struct FallbackRule {
    std::int32_t krb_error;
    const char* name;
    bool falls_back;
    const char* reason;
};
constexpr FallbackRule FALLBACK_RULES[] = {
    {6, "KDC_ERR_C_PRINCIPAL_UNKNOWN", true, "the user has no principal in the realm"},
    {7, "KDC_ERR_S_PRINCIPAL_UNKNOWN", true, "the server has no TERMSRV principal in the realm"},
    {14, "KDC_ERR_ETYPE_NOSUPP", true, "the KDC shares no encryption type with the client"},
    {12, "KDC_ERR_POLICY", false, "the KDC's policy refuses the ticket"},
    {18, "KDC_ERR_CLIENT_REVOKED", false, "the account is disabled or locked out"},
    {23, "KDC_ERR_KEY_EXPIRED", false, "the password has expired"},
    {24, "KDC_ERR_PREAUTH_FAILED", false, "the password is wrong"},
    {31, "KRB_AP_ERR_BAD_INTEGRITY", false, "the password is wrong"},
    {37, "KRB_AP_ERR_SKEW", false, "the clocks of client and KDC differ too much"},
};

const FallbackRule* fallback_rule(std::optional<std::int32_t> code) {
    if (!code) return nullptr;
    for (const auto& rule : FALLBACK_RULES)
        if (rule.krb_error == *code) return &rule;
    return nullptr;
}

std::unique_ptr<Mechanism> make_ntlm(const LogonName& name, const SecretText& password,
                                     std::string_view server_name) {
    return std::make_unique<ntlm::NtlmMechanism>(
        name.ntlm, password.clone(), std::string(server_name),
        ntlm::Inputs{std::nullopt, std::nullopt, ntlm::filetime_now()});
}

// Kerberos (under SPNEGO) first, NTLM in its place while no Kerberos token has left.
class KerberosOrNtlm final : public Mechanism {
public:
    KerberosOrNtlm(std::unique_ptr<Mechanism> kerberos, std::unique_ptr<Mechanism> ntlm,
                   std::string realm)
        : kerberos_(std::move(kerberos)), ntlm_(std::move(ntlm)), realm_(std::move(realm)) {}

    std::span<const std::uint8_t> oid_der() const override { return active().oid_der(); }

    errors::Result<MechOutput> step(std::span<const std::uint8_t> input) override {
        if (!kerberos_) return ntlm_->step(input);
        return after_kerberos(kerberos_->step(input));
    }
    errors::Result<MechOutput> kdc_reply(std::vector<std::uint8_t> reply) override {
        if (!kerberos_) return ntlm_->kdc_reply(std::move(reply));
        return after_kerberos(kerberos_->kdc_reply(std::move(reply)));
    }
    errors::Result<MechOutput> kdc_located(std::optional<KdcLocation> where) override {
        if (!kerberos_) return ntlm_->kdc_located(std::move(where));
        return after_kerberos(kerberos_->kdc_located(std::move(where)));
    }
    errors::Result<std::vector<std::uint8_t>> wrap(
        std::span<const std::uint8_t> plaintext) override {
        return active().wrap(plaintext);
    }
    errors::Result<std::vector<std::uint8_t>> unwrap(std::span<const std::uint8_t> token) override {
        return active().unwrap(token);
    }
    errors::Result<std::vector<std::uint8_t>> get_mic(
        std::span<const std::uint8_t> message) override {
        return active().get_mic(message);
    }
    errors::Result<void> verify_mic(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> mic) override {
        return active().verify_mic(message, mic);
    }
    std::optional<LogonNames> logon_names() const override { return active().logon_names(); }
    std::optional<std::int32_t> kdc_error_code() const override {
        return active().kdc_error_code();
    }

private:
    Mechanism& active() const { return kerberos_ ? *kerberos_ : *ntlm_; }

    errors::Result<MechOutput> after_kerberos(errors::Result<MechOutput> out) {
        if (out) {
            if (!out->asks_caller()) token_sent_ = true;
            return out;
        }
        if (token_sent_) return out;
        const auto code = kerberos_->kdc_error_code();
        const FallbackRule* rule = fallback_rule(code);
        if (!rule || !rule->falls_back) return out;
        logging::event(logging::Level::warn, LOG_TARGET, FALLBACK_MESSAGE,
                       {{"reason", rule->reason},
                        {"krb_error", rule->name},
                        {"realm", realm_},
                        {"error", out.error()}});
        kerberos_.reset();
        return ntlm_->step({});
    }

    std::unique_ptr<Mechanism> kerberos_;  // none once NTLM has taken over
    std::unique_ptr<Mechanism> ntlm_;
    std::string realm_;
    bool token_sent_ = false;
};

}  // namespace

namespace detail {

std::unique_ptr<Mechanism> kerberos_or_ntlm(std::unique_ptr<Mechanism> kerberos,
                                            std::unique_ptr<Mechanism> ntlm, std::string realm) {
    return std::make_unique<KerberosOrNtlm>(std::move(kerberos), std::move(ntlm), std::move(realm));
}

}  // namespace detail

namespace {

// The user's realm when Kerberos can be tried at all.
const KerberosIdentity* kerberos_identity(const LogonName& name, std::string_view server_name) {
    if (!name.kerberos || name.kerberos->name.empty() || name.kerberos->realm.empty() ||
        server_name.empty())
        return nullptr;
    return &*name.kerberos;
}

}  // namespace

std::optional<KdcLookup> users_kdc_lookup(const Credentials& credentials,
                                          std::string_view server_name) {
    const LogonName name = split_logon_name(credentials.user, credentials.domain);
    const KerberosIdentity* identity = kerberos_identity(name, server_name);
    if (!identity) return std::nullopt;
    return KdcLookup{identity->realm, RealmRole::users};
}

std::unique_ptr<Mechanism> choose_mechanism(const Credentials& credentials,
                                            std::string_view server_name,
                                            std::optional<KdcLocation> users_kdc) {
    const LogonName name = split_logon_name(credentials.user, credentials.domain);
    const KerberosIdentity* identity = kerberos_identity(name, server_name);
    if (identity && !users_kdc) {
        logging::event(logging::Level::debug, KERBEROS_LOG_TARGET, "no KDC found",
                       {{"realm", identity->realm}});
    } else if (identity) {
        auto kerberos = make_kerberos_mechanism(*identity, credentials.password, server_name,
                                                std::move(*users_kdc));
        if (kerberos && *kerberos) {
            return detail::kerberos_or_ntlm(
                std::make_unique<spnego::SpnegoMechanism>(std::move(*kerberos)),
                make_ntlm(name, credentials.password, server_name), identity->realm);
        }
    }
    return make_ntlm(name, credentials.password, server_name);
}

std::optional<std::unique_ptr<Mechanism>> make_kerberos_mechanism(const Credentials& credentials,
                                                                  std::string_view server_name,
                                                                  KdcLocation users_kdc) {
    const LogonName name = split_logon_name(credentials.user, credentials.domain);
    if (!name.kerberos) return std::nullopt;
    return make_kerberos_mechanism(*name.kerberos, credentials.password, server_name,
                                   std::move(users_kdc));
}

}  // namespace auth
