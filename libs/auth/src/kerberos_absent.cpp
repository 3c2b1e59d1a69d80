// The Kerberos mechanism of a library built without MIT krb5. Where the full library would run
// Kerberos (a realm can be told and a KDC is found for it), this one fails the logon with a
// text that says why, before any token leaves: quietly falling back to NTLM would hide a
// missing library behind a different logon. Everywhere else NTLM runs as usual.

#include "auth/kdc_discovery.hpp"
#include "auth/kerberos.hpp"
#include "auth/mechanism.hpp"

namespace auth {

namespace {

class AbsentKerberos final : public Mechanism {
public:
    std::span<const std::uint8_t> oid_der() const override { return KERBEROS_OID_DER; }
    tv::expected<MechOutput, errors::Error> step(std::span<const std::uint8_t>) override {
        return failure();
    }
    tv::expected<MechOutput, errors::Error> kdc_reply(std::vector<std::uint8_t>) override {
        return failure();
    }
    tv::expected<std::vector<std::uint8_t>, errors::Error> wrap(std::span<const std::uint8_t>) override {
        return failure();
    }
    tv::expected<std::vector<std::uint8_t>, errors::Error> unwrap(std::span<const std::uint8_t>) override {
        return failure();
    }
    tv::expected<std::vector<std::uint8_t>, errors::Error> get_mic(std::span<const std::uint8_t>) override {
        return failure();
    }
    tv::expected<void, errors::Error> verify_mic(std::span<const std::uint8_t>,
                                                 std::span<const std::uint8_t>) override {
        return failure();
    }

private:
    static tv::unexpected<errors::Error> failure() {
        return tv::unexpected(errors::Error(std::string(KERBEROS_ABSENT_TEXT)));
    }
};

}  // namespace

std::optional<std::unique_ptr<Mechanism>> make_kerberos_mechanism(const Credentials& credentials,
                                                                  std::string_view server_name) {
    auto id = kerberos_identity(credentials);
    if (!id || server_name.empty() || !discover_kdc(id->realm)) return std::nullopt;
    return std::unique_ptr<Mechanism>(std::make_unique<AbsentKerberos>());
}

}  // namespace auth
