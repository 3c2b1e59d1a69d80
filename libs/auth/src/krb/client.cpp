#include "krb/client.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "errors/try.hpp"
#include "log/log.hpp"

namespace auth::krb {

namespace {

constexpr std::string_view LOG_TARGET = "torvanel_auth::kerberos";
constexpr std::int32_t KDC_ERR_PREAUTH_REQUIRED = 25;
constexpr std::int32_t KDC_ERR_S_PRINCIPAL_UNKNOWN = 7;
constexpr std::int32_t KRB_AP_ERR_SKEW = 37;
constexpr std::int32_t KRB_ERR_RESPONSE_TOO_BIG = 52;
constexpr std::int32_t KDC_ERR_WRONG_REALM = 68;
// The lifetime asked for; the KDC shortens it to its own limit.
constexpr std::int64_t TICKET_LIFETIME_S = 24 * 3600;
constexpr const char* AS_WHAT = "Kerberos initial ticket";
constexpr const char* TGS_WHAT = "Kerberos service ticket";

using Step = errors::Result<std::optional<KdcAsk>>;

std::uint32_t random31() {
    std::uint8_t b[4] = {};
    if (RAND_bytes(b, 4) != 1)
        return std::uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) &
               0x7fffffff;
    return (std::uint32_t(b[0] & 0x7f) << 24) | std::uint32_t(b[1]) << 16 |
           std::uint32_t(b[2]) << 8 | b[3];
}

PrincipalName tgs_name(const std::string& realm) { return {NT_SRV_INST, {"krbtgt", realm}}; }

std::string default_salt(const std::string& realm, const PrincipalName& name) {
    std::string s = realm;
    for (const auto& p : name.parts) s += p;
    return s;
}

// Host names differ in case between what was asked and what a KDC canonicalizes to.
bool same_name(const PrincipalName& a, const PrincipalName& b) {
    if (a.parts.size() != b.parts.size()) return false;
    for (std::size_t i = 0; i < a.parts.size(); ++i) {
        if (!std::equal(a.parts[i].begin(), a.parts[i].end(), b.parts[i].begin(), b.parts[i].end(),
                        [](char x, char y) {
                            return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
                        }))
            return false;
    }
    return true;
}

const PaData* find_pa(const std::vector<PaData>& list, std::int32_t type) {
    for (const auto& p : list)
        if (p.type == type) return &p;
    return nullptr;
}

}  // namespace

std::int64_t system_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TicketClient::TicketClient(TicketRequest request) : request_(std::move(request)) {
    as_realm_ = request_.realm;
}

errors::Result<KdcAsk> TicketClient::start() {
    if (state_ != State::start) return errors::fail("Kerberos: the exchanges have already begun");
    state_ = State::as;
    auto r = as_request();
    if (!r) state_ = State::failed;
    return r;
}

errors::Result<KdcAsk> TicketClient::located(std::optional<KdcLocation> where) {
    if (!pending_ || state_ == State::failed) {
        state_ = State::failed;
        return errors::fail("Kerberos: no KDC lookup is awaited");
    }
    Pending p = std::move(*pending_);
    pending_.reset();
    request_.kdcs.insert_or_assign(p.realm, std::move(where));
    auto r = send(p.realm, std::move(p.message));
    if (!r) state_ = State::failed;
    return r;
}

errors::Result<KdcAsk> TicketClient::send(const std::string& realm, Bytes message) {
    const auto known = request_.kdcs.find(realm);
    if (known == request_.kdcs.end()) {
        // Asked once per realm; the answer, none included, is kept in kdcs.
        pending_ = Pending{realm, std::move(message)};
        return KdcLookup{realm, realm == request_.realm ? RealmRole::users : RealmRole::referral};
    }
    if (!known->second) return errors::fail("Kerberos: no KDC found for realm " + realm);
    const KdcLocation& where = *known->second;
    KdcRequest r;
    r.transport = where.transport;
    r.url = where.url;
    if (force_tcp_ && r.transport == KdcTransport::udp) {
        r.transport = KdcTransport::tcp;
        r.url.scheme = "tcp";
    }
    if (r.transport == KdcTransport::tcp) {
        const auto n = std::uint32_t(message.size());
        r.data = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                  std::uint8_t(n)};
    }
    r.data.insert(r.data.end(), message.begin(), message.end());
    logging::event(logging::Level::debug, LOG_TARGET, "KDC request",
                   {{"realm", realm}, {"transport", r.url.scheme}, {"bytes", message.size()}});
    last_ = r;
    if (r.transport == KdcTransport::tcp)
        last_->data.erase(last_->data.begin(), last_->data.begin() + 4);
    last_->url.path = realm;  // where to send it again
    return r;
}

errors::Result<KdcAsk> TicketClient::as_request() {
    KdcReqBody body;
    body.options = request_.canonicalize ? KDC_OPTION_CANONICALIZE : 0;
    body.cname = request_.client;
    body.realm = as_realm_;
    body.sname = tgs_name(as_realm_);
    const std::int64_t now = now_us();
    body.till = now / 1'000'000 + TICKET_LIFETIME_S;
    nonce_ = random31();
    body.nonce = nonce_;
    for (Enctype e : OFFERED_ENCTYPES) body.etypes.push_back(std::int32_t(e));

    std::vector<PaData> padata;
    if (preauth_) {
        const Bytes ts = encode_pa_enc_ts_enc(now / 1'000'000, std::int32_t(now % 1'000'000));
        auto enc = TRY(encrypt(*user_key_, USAGE_PA_ENC_TIMESTAMP, ts), AS_WHAT);
        padata.push_back({PA_ENC_TIMESTAMP, encode_encrypted_data({user_key_->enctype, std::nullopt,
                                                                   std::move(enc)})});
    }
    return send(as_realm_, encode_kdc_req(KRB_AS_REQ, padata, encode_kdc_req_body(body)));
}

errors::Result<void> TicketClient::choose_key(const std::vector<EtypeInfo2Entry>& info,
                                              std::optional<std::int32_t> only) {
    const std::string_view password(reinterpret_cast<const char*>(request_.password.data()),
                                    request_.password.size());
    std::optional<EtypeInfo2Entry> chosen;
    for (const auto& e : info) {
        if (!supported(e.etype) || (only && e.etype != *only)) continue;
        chosen = e;
        break;
    }
    if (!chosen) {
        if (only && supported(*only)) chosen = EtypeInfo2Entry{*only, std::nullopt, std::nullopt};
        else if (!only && info.empty())
            chosen = EtypeInfo2Entry{std::int32_t(OFFERED_ENCTYPES[0]), {}, {}};
    }
    if (!chosen) {
        std::string offered;
        for (const auto& e : info) offered += (offered.empty() ? "" : ", ") + enctype_name(e.etype);
        return errors::fail("the KDC offers no supported encryption type (" + offered + ")");
    }
    const std::string salt = chosen->salt ? *chosen->salt
                                          : default_salt(as_realm_, request_.client);
    user_key_ = TRY(chosen->s2kparams
                        ? string_to_key(chosen->etype, password, salt, View(*chosen->s2kparams))
                        : string_to_key(chosen->etype, password, salt));
    return {};
}

errors::Error TicketClient::kdc_error(const KrbError& e, const char* what, bool service_named) {
    error_code_ = e.code;
    std::string text = error_text(e);
    if (service_named && e.code == KDC_ERR_S_PRINCIPAL_UNKNOWN)
        text += ": " + request_.service.text() + "@" + printable(e.realm);
    return errors::Error(text).context(what);
}

Step TicketClient::reply(View framed) {
    if ((state_ != State::as && state_ != State::tgs) || pending_)
        return errors::fail("Kerberos: no KDC reply is awaited");
    auto failed = [this](errors::Error e) -> Step {
        state_ = State::failed;
        return tv::unexpected(std::move(e));
    };
    if (framed.size() < 4) return failed(errors::Error("Kerberos: KDC reply without its length"));
    const std::uint32_t length = std::uint32_t(framed[0]) << 24 | std::uint32_t(framed[1]) << 16 |
                                 std::uint32_t(framed[2]) << 8 | framed[3];
    if (length != framed.size() - 4)
        return failed(errors::Error("Kerberos: KDC reply length does not match its prefix"));
    if (length == 0) return failed(errors::Error("Kerberos: empty KDC reply"));
    auto r = on_reply(framed.subspan(4));
    if (!r) state_ = State::failed;
    return r;
}

Step TicketClient::on_reply(View message) {
    const char* what = state_ == State::as ? AS_WHAT : TGS_WHAT;
    if (message[0] == 0x7e) {
        auto e = TRY(decode_krb_error(message), what);
        if (e.code == KRB_ERR_RESPONSE_TOO_BIG && last_ && last_->transport == KdcTransport::udp) {
            force_tcp_ = true;
            const std::string realm = last_->url.path;
            Bytes again = std::move(last_->data);
            auto r = TRY(send(realm, std::move(again)), what);
            return std::optional<KdcAsk>(std::move(r));
        }
        if (e.code == KRB_AP_ERR_SKEW && !skew_answered_) {
            // Once, with the KDC's clock: a second skew error means the clock is not the cause.
            skew_answered_ = true;
            offset_us_ = (e.stime * 1'000'000 + e.susec) - request_.clock();
            logging::event(logging::Level::warn, LOG_TARGET, "clock differs from the KDC's",
                           {{"seconds", offset_us_ / 1'000'000}});
            auto r = TRY(state_ == State::as ? as_request() : tgs_request());
            return std::optional<KdcAsk>(std::move(r));
        }
        return state_ == State::as ? on_as_error(e) : on_tgs_error(e);
    }
    return state_ == State::as ? on_as_rep(message) : on_tgs_rep(message);
}

Step TicketClient::on_as_error(const KrbError& e) {
    if (e.code == KDC_ERR_PREAUTH_REQUIRED && !preauth_) {
        std::vector<EtypeInfo2Entry> info;
        if (e.e_data) {
            auto methods = TRY(decode_method_data(*e.e_data), AS_WHAT);
            if (const PaData* pa = find_pa(methods, PA_ETYPE_INFO2)) {
                info = TRY(decode_etype_info2(pa->value), AS_WHAT);
            }
        }
        TRY(choose_key(info, std::nullopt), AS_WHAT);
        preauth_ = true;
        auto r = TRY(as_request());
        return std::optional<KdcAsk>(std::move(r));
    }
    if (e.code == KDC_ERR_WRONG_REALM && request_.canonicalize && e.crealm &&
        *e.crealm != as_realm_ && ++as_referrals_ <= MAX_REFERRALS) {
        // The client's realm is another one: ask its KDC, from the start.
        as_realm_ = *e.crealm;
        preauth_ = false;
        user_key_.reset();
        auto r = TRY(as_request());
        return std::optional<KdcAsk>(std::move(r));
    }
    return tv::unexpected(kdc_error(e, AS_WHAT, false));
}

Step TicketClient::on_as_rep(View message) {
    auto rep = TRY(decode_kdc_rep(message), AS_WHAT);
    if (rep.msg_type != KRB_AS_REP)
        return errors::fail(std::string(AS_WHAT) + ": a TGS-REP in answer to an AS-REQ");
    if (!user_key_ || user_key_->enctype != rep.enc_part.etype) {
        // Without pre-authentication the reply itself says how the key is made.
        std::vector<EtypeInfo2Entry> info;
        if (const PaData* pa = find_pa(rep.padata, PA_ETYPE_INFO2)) {
            info = TRY(decode_etype_info2(pa->value), AS_WHAT);
        }
        TRY(choose_key(info, rep.enc_part.etype), AS_WHAT);
    }
    auto plain = decrypt(*user_key_, USAGE_AS_REP_PART, rep.enc_part.cipher);
    if (!plain)
        return errors::fail(std::string(AS_WHAT) +
                            ": the KDC's reply does not decrypt with the key of the password "
                            "(wrong password)");
    auto part = decode_enc_kdc_rep_part(*plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!part) return tv::unexpected(std::move(part).error().context(AS_WHAT));
    if (part->nonce != nonce_)
        return errors::fail(std::string(AS_WHAT) + ": the reply's nonce does not match");
    const PrincipalName& tgs = rep.ticket.sname;
    if (tgs.parts.size() != 2 || tgs.parts[0] != "krbtgt")
        return errors::fail(std::string(AS_WHAT) +
                            ": the reply's ticket is not a ticket-granting ticket");
    user_key_.reset();
    request_.password.clear();
    tgs_realm_ = tgs.parts[1];
    logging::event(logging::Level::debug, LOG_TARGET, "initial ticket",
                   {{"client", rep.cname.text() + "@" + rep.crealm},
                    {"enctype", enctype_name(part->key.enctype)}});
    tgt_ = Credential{rep.crealm, rep.cname, std::move(rep.ticket), std::move(part->key)};
    state_ = State::tgs;
    auto r = TRY(tgs_request());
    return std::optional<KdcAsk>(std::move(r));
}

errors::Result<KdcAsk> TicketClient::tgs_request() {
    KdcReqBody body;
    // Canonicalize asks for referrals when the service lives in another realm.
    body.options = KDC_OPTION_CANONICALIZE;
    body.realm = tgs_realm_;
    body.sname = request_.service;
    const std::int64_t now = now_us();
    body.till = now / 1'000'000 + TICKET_LIFETIME_S;
    nonce_ = random31();
    body.nonce = nonce_;
    for (Enctype e : OFFERED_ENCTYPES) body.etypes.push_back(std::int32_t(e));
    const Bytes body_der = encode_kdc_req_body(body);

    auto sum = TRY(checksum(tgt_->session_key, USAGE_TGS_REQ_CKSUM, body_der), TGS_WHAT);
    Authenticator a;
    a.crealm = tgt_->client_realm;
    a.cname = tgt_->client;
    a.cksum = Checksum{checksum_type(tgt_->session_key.enctype), std::move(sum)};
    a.ctime = now / 1'000'000;
    a.cusec = std::int32_t(now % 1'000'000);
    auto ap_req = TRY(make_ap_req(*tgt_, 0, USAGE_TGS_REQ_AUTH, a), TGS_WHAT);
    return send(tgs_realm_,
                encode_kdc_req(KRB_TGS_REQ, {{PA_TGS_REQ, std::move(ap_req)}}, body_der));
}

Step TicketClient::on_tgs_error(const KrbError& e) {
    return tv::unexpected(kdc_error(e, TGS_WHAT, true));
}

Step TicketClient::on_tgs_rep(View message) {
    auto rep = TRY(decode_kdc_rep(message), TGS_WHAT);
    if (rep.msg_type != KRB_TGS_REP)
        return errors::fail(std::string(TGS_WHAT) + ": an AS-REP in answer to a TGS-REQ");
    auto plain = TRY(decrypt(tgt_->session_key, USAGE_TGS_REP_PART, rep.enc_part.cipher), TGS_WHAT);
    auto part = decode_enc_kdc_rep_part(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!part) return tv::unexpected(std::move(part).error().context(TGS_WHAT));
    if (part->nonce != nonce_)
        return errors::fail(std::string(TGS_WHAT) + ": the reply's nonce does not match");
    Credential cred{rep.crealm, rep.cname, std::move(rep.ticket), std::move(part->key)};
    const PrincipalName& got = cred.ticket.sname;
    if (got.parts.size() == 2 && got.parts[0] == "krbtgt" &&
        request_.service.parts.front() != "krbtgt") {
        // A referral: a ticket-granting ticket of the realm that knows the service.
        const std::string next = got.parts[1];
        if (next == tgs_realm_ || ++referrals_ > MAX_REFERRALS)
            return errors::fail(std::string(TGS_WHAT) + ": too many referrals (at realm " + next +
                                ")");
        logging::event(logging::Level::debug, LOG_TARGET, "referral",
                       {{"from", tgs_realm_}, {"to", next}});
        tgt_ = std::move(cred);
        tgs_realm_ = next;
        auto r = TRY(tgs_request());
        return std::optional<KdcAsk>(std::move(r));
    }
    if (!same_name(got, request_.service))
        return errors::fail(std::string(TGS_WHAT) + ": the KDC answered with a ticket for " +
                            got.text());
    service_ = std::move(cred);
    tgt_.reset();
    state_ = State::done;
    return std::optional<KdcAsk>();
}

errors::Result<Bytes> make_ap_req(const Credential& cred, std::uint32_t ap_options,
                                  std::int32_t usage, const Authenticator& a) {
    Bytes plain = encode_authenticator(a);
    auto enc = encrypt(cred.session_key, usage, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!enc) return tv::unexpected(std::move(enc).error());
    return encode_ap_req(ap_options, cred.ticket.der,
                         {cred.session_key.enctype, std::nullopt, std::move(*enc)});
}

}  // namespace auth::krb
