#include "krb/gss.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "auth/der.hpp"
#include "auth/kerberos.hpp"
#include "errors/try.hpp"
#include "krb/tokens.hpp"

namespace auth::krb {

namespace {

// The OID under which older Windows acceptors answer; taken as the same mechanism.
constexpr std::uint8_t MS_KERBEROS_OID_DER[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x82,
                                                0xf7, 0x12, 0x01, 0x02, 0x02};
constexpr std::uint8_t TOK_AP_REQ[] = {0x01, 0x00};
constexpr std::uint8_t TOK_AP_REP[] = {0x02, 0x00};
constexpr std::uint8_t TOK_ERROR[] = {0x03, 0x00};

bool same(View a, View b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

MechOutput asking(KdcAsk ask) {
    MechOutput o;
    if (auto* request = std::get_if<KdcRequest>(&ask)) o.kdc_request = std::move(*request);
    else o.kdc_lookup = std::get<KdcLookup>(std::move(ask));
    return o;
}

class GssMechanism final : public Mechanism {
public:
    GssMechanism(TicketRequest request, LogonNames names)
        : client_(std::move(request)), names_(std::move(names)) {}

    std::span<const std::uint8_t> oid_der() const override { return KERBEROS_OID_DER; }
    std::optional<LogonNames> logon_names() const override { return names_; }
    std::optional<std::int32_t> kdc_error_code() const override {
        if (state_ != State::failed) return std::nullopt;
        return client_.error_code();
    }

    errors::Result<MechOutput> step(std::span<const std::uint8_t> input) override {
        switch (state_) {
            case State::start: {
                auto first = client_.start();
                if (!first) return fail(std::move(first).error());
                state_ = State::tickets;
                return asking(std::move(*first));
            }
            case State::awaiting_ap_rep: return guard(take_ap_rep(input));
            case State::established:
                if (input.empty()) return MechOutput{std::nullopt, {}, true};
                return errors::fail("Kerberos: unexpected token after the context was established");
            case State::tickets:
                return errors::fail("Kerberos: a KDC reply is awaited, not a peer token");
            case State::failed: break;
        }
        return errors::fail("Kerberos: the security context has failed");
    }

    errors::Result<MechOutput> kdc_reply(std::vector<std::uint8_t> reply) override {
        if (state_ != State::tickets) return errors::fail("Kerberos: no KDC reply is awaited");
        auto next = client_.reply(reply);
        if (!next) return fail(std::move(next).error());
        if (*next) return asking(std::move(**next));
        return guard(make_ap_req());
    }

    errors::Result<MechOutput> kdc_located(std::optional<KdcLocation> where) override {
        if (state_ != State::tickets) return errors::fail("Kerberos: no KDC lookup is awaited");
        auto next = client_.located(std::move(where));
        if (!next) return fail(std::move(next).error());
        return asking(std::move(*next));
    }

    errors::Result<std::vector<std::uint8_t>> wrap(
        std::span<const std::uint8_t> plaintext) override {
        auto k = TRY(key());
        auto token = cfx_wrap(k, Sender::initiator, send_seq_, plaintext);
        if (token) ++send_seq_;
        return token;
    }

    errors::Result<std::vector<std::uint8_t>> unwrap(std::span<const std::uint8_t> token) override {
        auto k = TRY(key());
        return cfx_unwrap(k, Sender::acceptor, token);
    }

    errors::Result<std::vector<std::uint8_t>> get_mic(
        std::span<const std::uint8_t> message) override {
        auto k = TRY(key());
        auto mic = cfx_mic(k, Sender::initiator, send_seq_, message);
        if (mic) ++send_seq_;
        return mic;
    }

    errors::Result<void> verify_mic(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> mic) override {
        auto k = TRY(key());
        return cfx_verify_mic(k, Sender::acceptor, message, mic);
    }

private:
    enum class State { start, tickets, awaiting_ap_rep, established, failed };
    using Step = errors::Result<MechOutput>;

    Step guard(Step s) {
        if (!s) state_ = State::failed;
        return s;
    }
    Step fail(errors::Error e) {
        state_ = State::failed;
        return tv::unexpected(std::move(e));
    }

    Step make_ap_req() {
        const Credential& cred = client_.service();
        initiator_subkey_ = TRY(random_key(cred.session_key.enctype), "Kerberos AP-REQ");
        std::uint8_t seq[4] = {};
        if (RAND_bytes(seq, 4) != 1)
            return errors::fail("Kerberos AP-REQ: random generator failed");
        send_seq_ = (std::uint32_t(seq[0] & 0x3f) << 24) | std::uint32_t(seq[1]) << 16 |
                    std::uint32_t(seq[2]) << 8 | seq[3];

        // RFC 4121 4.1.1: Lgth 16, no channel bindings (CredSSP binds the TLS key itself),
        // then the context flags, all little-endian.
        Bytes gss(24, 0);
        gss[0] = 16;
        for (int i = 0; i < 4; ++i) gss[20 + i] = std::uint8_t(KERBEROS_GSS_FLAGS >> (8 * i));
        const std::int64_t now = client_.now_us();
        Authenticator a;
        a.crealm = cred.client_realm;
        a.cname = cred.client;
        a.cksum = Checksum{GSS_CHECKSUM_TYPE, std::move(gss)};
        a.ctime = now / 1'000'000;
        a.cusec = std::int32_t(now % 1'000'000);
        a.subkey = &*initiator_subkey_;
        a.seq_number = std::uint32_t(send_seq_);
        ctime_ = a.ctime;
        cusec_ = a.cusec;
        auto ap_req = TRY(krb::make_ap_req(cred, AP_OPTION_MUTUAL_REQUIRED, USAGE_AP_REQ_AUTH, a),
                          "Kerberos AP-REQ");
        MechOutput o;
        o.token = der::constructed(der::APPLICATION_0,
                                   {View(KERBEROS_OID_DER), View(TOK_AP_REQ), View(ap_req)});
        state_ = State::awaiting_ap_rep;
        return o;
    }

    // The acceptor's answer: an AP-REP, framed as a GSS token or bare, or a KRB-ERROR.
    Step take_ap_rep(View input) {
        View message = input;
        View tok_id;
        if (!input.empty() && input[0] == der::APPLICATION_0) {
            auto outer = TRY(der::read(input), "Kerberos AP-REP");
            auto oid = TRY(der::read(outer.content), "Kerberos AP-REP");
            const View oid_der = outer.content.first(oid.size);
            if (!same(oid_der, KERBEROS_OID_DER) && !same(oid_der, MS_KERBEROS_OID_DER))
                return errors::fail("Kerberos AP-REP: token of another mechanism");
            const View rest = outer.content.subspan(oid.size);
            if (rest.size() < 2) return errors::fail("Kerberos AP-REP: token too short");
            tok_id = rest.first(2);
            message = rest.subspan(2);
        } else if (!input.empty() && input[0] == 0x7e) {
            tok_id = TOK_ERROR;
        } else {
            tok_id = TOK_AP_REP;
        }
        if (same(tok_id, TOK_ERROR)) return server_error(message);
        if (!same(tok_id, TOK_AP_REP)) return errors::fail("Kerberos AP-REP: unexpected token");

        auto enc = TRY(decode_ap_rep(message), "Kerberos AP-REP");
        const Credential& cred = client_.service();
        auto plain = TRY(decrypt(cred.session_key, USAGE_AP_REP_PART, enc.cipher),
                         "Kerberos AP-REP");
        auto part = decode_enc_ap_rep_part(plain);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!part) return tv::unexpected(std::move(part).error().context("Kerberos AP-REP"));
        // Mutual authentication: only the service could have returned our own time.
        if (part->ctime != ctime_ || part->cusec != cusec_)
            return errors::fail("Kerberos AP-REP: the server's answer does not match the AP-REQ");
        if (part->subkey) acceptor_subkey_ = std::move(*part->subkey);
        const Key& k = protection_key();
        if (!cfx_enctype(k.enctype))
            return errors::fail("Kerberos: session key type " + enctype_name(k.enctype) +
                                " has no RFC 4121 message protection");
        state_ = State::established;
        return MechOutput{std::nullopt, {}, true};
    }

    Step server_error(View message) {
        auto e = decode_krb_error(message);
        if (!e)
            return tv::unexpected(
                std::move(e).error().context("Kerberos: the server refused the AP-REQ"));
        return errors::fail("Kerberos: the server refused the AP-REQ: " + error_text(*e));
    }

    const Key& protection_key() const {
        if (acceptor_subkey_) return *acceptor_subkey_;
        if (initiator_subkey_) return *initiator_subkey_;
        return client_.service().session_key;
    }

    errors::Result<CfxKey> key() const {
        if (state_ != State::established)
            return errors::fail("Kerberos security context not established");
        return CfxKey{&protection_key(), acceptor_subkey_.has_value()};
    }

    TicketClient client_;
    LogonNames names_;
    State state_ = State::start;
    std::optional<Key> initiator_subkey_;
    std::optional<Key> acceptor_subkey_;
    std::int64_t ctime_ = 0;
    std::int32_t cusec_ = 0;
    std::uint64_t send_seq_ = 0;
};

}  // namespace

std::unique_ptr<Mechanism> make_gss_mechanism(TicketRequest request, LogonNames names) {
    return std::make_unique<GssMechanism>(std::move(request), std::move(names));
}

}  // namespace auth::krb
