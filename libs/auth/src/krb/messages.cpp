#include "krb/messages.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>

#include "auth/der.hpp"
#include "errors/try.hpp"

namespace auth::krb {

namespace {

constexpr std::uint8_t GENERAL_STRING = 0x1b;
constexpr std::uint8_t UTF8_STRING = 0x0c;
constexpr std::uint8_t GENERALIZED_TIME = 0x18;
constexpr std::uint8_t BIT_STRING = 0x03;
constexpr std::int64_t PVNO = 5;

constexpr std::uint8_t application(unsigned n) { return std::uint8_t(0x60 | n); }
constexpr unsigned APP_TICKET = 1, APP_AUTHENTICATOR = 2, APP_AS_REQ = 10, APP_AS_REP = 11,
                   APP_TGS_REQ = 12, APP_TGS_REP = 13, APP_AP_REQ = 14, APP_AP_REP = 15,
                   APP_ENC_AS_REP_PART = 25, APP_ENC_TGS_REP_PART = 26, APP_ENC_AP_REP_PART = 27,
                   APP_KRB_ERROR = 30;

using errors::Result;

tv::unexpected<errors::Error> bad(const std::string& what) {
    return errors::fail("malformed " + what);
}

// ---- encoding ----

Bytes seq(std::initializer_list<View> parts) { return der::constructed(der::SEQUENCE, parts); }
Bytes seq_of(const std::vector<Bytes>& items) {
    Bytes body;
    for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
    return der::tlv(der::SEQUENCE, body);
}
Bytes field(unsigned n, View inner) { return der::explicit_tag(n, inner); }
Bytes int_field(unsigned n, std::int64_t v) { return field(n, der::integer(v)); }
Bytes string_der(std::string_view s) {
    return der::tlv(GENERAL_STRING,
                    View(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
Bytes time_der(std::int64_t t) {
    const std::string s = kerberos_time(t);
    return der::tlv(GENERALIZED_TIME,
                    View(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
Bytes bits32(std::uint32_t v) {
    const std::uint8_t content[] = {0, std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                                    std::uint8_t(v >> 8), std::uint8_t(v)};
    return der::tlv(BIT_STRING, content);
}
Bytes principal_der(const PrincipalName& p) {
    std::vector<Bytes> parts;
    for (const auto& s : p.parts) parts.push_back(string_der(s));
    return seq({int_field(0, p.type), field(1, seq_of(parts))});
}

// ---- decoding ----

// The [n] fields of a SEQUENCE: ascending, each at most once; unknown ones are passed over.
class Fields {
public:
    static Result<Fields> read(View content, const std::string& what) {
        Fields f;
        der::Reader r(content);
        int last = -1;
        while (!r.empty()) {
            auto e = TRY(r.any(), "malformed " + what);
            const unsigned n = e.tag & 0x1f;
            if ((e.tag & 0xe0) != 0xa0 || int(n) <= last) return bad(what);
            last = int(n);
            if (n < f.v_.size()) f.v_[n] = e.content;
        }
        f.what_ = what;
        return f;
    }
    std::optional<View> get(unsigned n) const { return v_[n]; }
    Result<View> need(unsigned n) const {
        if (!v_[n])
            return errors::fail("malformed " + what_ + ": field " + std::to_string(n) + " missing");
        return *v_[n];
    }
    const std::string& what() const { return what_; }

private:
    std::array<std::optional<View>, 16> v_;
    std::string what_;
};

// The SEQUENCE inside an [APPLICATION n] message that fills all of `in`.
Result<View> application_seq(View in, unsigned n, const std::string& what) {
    auto outer = TRY(der::read(in), "malformed " + what);
    if (outer.tag != application(n)) return bad(what);
    if (outer.size != in.size()) return bad(what + ": bytes after the message");
    auto inner = TRY(der::unwrap_explicit(outer.content, der::SEQUENCE), "malformed " + what);
    return inner;
}

Result<View> sequence(View explicit_content, const std::string& what) {
    auto v = TRY(der::unwrap_explicit(explicit_content, der::SEQUENCE), "malformed " + what);
    return v;
}

Result<std::int64_t> get_int(View explicit_content, const std::string& what) {
    auto v = TRY(der::unwrap_explicit(explicit_content, der::INTEGER), "malformed " + what);
    return der::to_integer(v);
}
Result<std::int32_t> get_int32(View explicit_content, const std::string& what) {
    auto v = TRY(get_int(explicit_content, what));
    if (v < INT32_MIN || v > INT32_MAX) return bad(what + ": integer out of range");
    return std::int32_t(v);
}
// UInt32, also when the peer wrote it as a negative Int32 (some do for nonces and sequence
// numbers with the top bit set).
Result<std::uint32_t> get_uint32(View explicit_content, const std::string& what) {
    auto v = TRY(get_int(explicit_content, what));
    if (v < INT32_MIN || v > std::int64_t(UINT32_MAX)) return bad(what + ": integer out of range");
    return std::uint32_t(v);
}
Result<std::string> get_string(View explicit_content, const std::string& what) {
    auto e = der::read(explicit_content);
    if (!e || e->size != explicit_content.size() ||
        (e->tag != GENERAL_STRING && e->tag != UTF8_STRING))
        return bad(what + ": not a string");
    return std::string(e->content.begin(), e->content.end());
}
Result<Bytes> get_octets(View explicit_content, const std::string& what) {
    return TRY(der::explicit_octets(explicit_content), "malformed " + what);
}
Result<std::int64_t> get_time(View explicit_content, const std::string& what) {
    auto v = TRY(der::unwrap_explicit(explicit_content, GENERALIZED_TIME), "malformed " + what);
    return TRY(
        parse_kerberos_time(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())),
        "malformed " + what);
}

// Takes field `n` of `f` through `get`, into `out`; a missing field is an error.
#define KRB_NEED(out, f, n, fn)          \
    do {                                 \
        auto raw_ = TRY((f).need(n));    \
        out = TRY(fn(raw_, (f).what())); \
    } while (0)
#define KRB_OPTIONAL(out, f, n, fn)           \
    do {                                      \
        if (auto raw_ = (f).get(n)) {         \
            out = TRY(fn(*raw_, (f).what())); \
        }                                     \
    } while (0)

Result<PrincipalName> get_principal(View explicit_content, const std::string& what) {
    auto s = TRY(sequence(explicit_content, what + " name"));
    auto f = TRY(Fields::read(s, what + " name"));
    PrincipalName p;
    KRB_NEED(p.type, f, 0, get_int32);
    auto raw = TRY(f.need(1));
    auto list = TRY(sequence(raw, f.what()));
    der::Reader r(list);
    while (!r.empty()) {
        auto e = TRY(r.any(), "malformed " + f.what());
        if (e.tag != GENERAL_STRING && e.tag != UTF8_STRING) return bad(f.what());
        p.parts.emplace_back(e.content.begin(), e.content.end());
    }
    if (p.parts.empty()) return bad(f.what() + ": no components");
    return p;
}

Result<EncryptedData> get_encrypted(View explicit_content, const std::string& what) {
    auto s = TRY(sequence(explicit_content, what));
    auto f = TRY(Fields::read(s, what));
    EncryptedData d;
    KRB_NEED(d.etype, f, 0, get_int32);
    KRB_OPTIONAL(d.kvno, f, 1, get_uint32);
    KRB_NEED(d.cipher, f, 2, get_octets);
    return d;
}

Result<Key> get_key(View explicit_content, const std::string& what) {
    auto s = TRY(sequence(explicit_content, what + " key"));
    auto f = TRY(Fields::read(s, what + " key"));
    Key k;
    KRB_NEED(k.enctype, f, 0, get_int32);
    Bytes value;
    KRB_NEED(value, f, 1, get_octets);
    k.value = secret_of(std::move(value));
    return k;
}

Result<Ticket> get_ticket(View explicit_content, const std::string&) {
    auto s = TRY(application_seq(explicit_content, APP_TICKET, "ticket"));
    auto f = TRY(Fields::read(s, "ticket"));
    Ticket t;
    std::int64_t vno = 0;
    KRB_NEED(vno, f, 0, get_int);
    if (vno != PVNO) return bad("ticket: version");
    KRB_NEED(t.realm, f, 1, get_string);
    KRB_NEED(t.sname, f, 2, get_principal);
    KRB_NEED(t.enc_part, f, 3, get_encrypted);
    t.der.assign(explicit_content.begin(), explicit_content.end());
    return t;
}

Result<std::vector<PaData>> get_padata_list(View explicit_or_bare, const std::string& what) {
    auto s = TRY(sequence(explicit_or_bare, what));
    std::vector<PaData> out;
    der::Reader r(s);
    while (!r.empty()) {
        auto item = TRY(r.expect(der::SEQUENCE), "malformed " + what);
        auto f = TRY(Fields::read(item, what));
        PaData pa;
        KRB_NEED(pa.type, f, 1, get_int32);
        KRB_NEED(pa.value, f, 2, get_octets);
        out.push_back(std::move(pa));
    }
    return out;
}

Result<std::int64_t> check_header(const Fields& f, unsigned pvno_field, unsigned type_field,
                                  std::int64_t want_type) {
    std::int64_t pvno = 0, type = 0;
    KRB_NEED(pvno, f, pvno_field, get_int);
    KRB_NEED(type, f, type_field, get_int);
    if (pvno != PVNO) return bad(f.what() + ": protocol version");
    if (want_type && type != want_type) return bad(f.what() + ": message type");
    return type;
}

// Days since 1970-01-01 of a civil date, and back (the proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

}  // namespace

std::string PrincipalName::text() const {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

std::string kerberos_time(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // civil_from_days
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = std::int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld%02u%02u%02u%02u%02uZ", static_cast<long long>(y), m, d,
                  unsigned(rem / 3600), unsigned(rem / 60 % 60), unsigned(rem % 60));
    return buf;
}

errors::Result<std::int64_t> parse_kerberos_time(std::string_view t) {
    if (t.size() != 15 || t[14] != 'Z') return errors::fail("malformed KerberosTime");
    unsigned v[6];
    const std::size_t at[6] = {0, 4, 6, 8, 10, 12}, len[6] = {4, 2, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        v[i] = 0;
        for (std::size_t k = 0; k < len[i]; ++k) {
            const char c = t[at[i] + k];
            if (c < '0' || c > '9') return errors::fail("malformed KerberosTime");
            v[i] = v[i] * 10 + unsigned(c - '0');
        }
    }
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 60)
        return errors::fail("malformed KerberosTime");
    return days_from_civil(v[0], v[1], v[2]) * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
}

Bytes encode_kdc_req_body(const KdcReqBody& b) {
    std::vector<Bytes> etypes;
    for (auto e : b.etypes) etypes.push_back(der::integer(e));
    Bytes body;
    for (const Bytes& part :
         {field(0, bits32(b.options)), b.cname ? field(1, principal_der(*b.cname)) : Bytes{},
          field(2, string_der(b.realm)), field(3, principal_der(b.sname)),
          field(5, time_der(b.till)), int_field(7, b.nonce), field(8, seq_of(etypes))})
        body.insert(body.end(), part.begin(), part.end());
    return der::tlv(der::SEQUENCE, body);
}

Bytes encode_kdc_req(std::int32_t msg_type, const std::vector<PaData>& padata, View body_der) {
    std::vector<Bytes> pa;
    for (const auto& p : padata)
        pa.push_back(seq({int_field(1, p.type), field(2, der::octet_string(p.value))}));
    Bytes inner;
    for (const Bytes& part : {int_field(1, PVNO), int_field(2, msg_type),
                              padata.empty() ? Bytes{} : field(3, seq_of(pa)), field(4, body_der)})
        inner.insert(inner.end(), part.begin(), part.end());
    const unsigned app = msg_type == KRB_AS_REQ ? APP_AS_REQ : APP_TGS_REQ;
    return der::tlv(application(app), der::tlv(der::SEQUENCE, inner));
}

errors::Result<KdcRep> decode_kdc_rep(View message) {
    if (message.empty()) return bad("KDC reply");
    const bool as = message[0] == application(APP_AS_REP);
    auto s = TRY(application_seq(message, as ? APP_AS_REP : APP_TGS_REP, "KDC reply"));
    auto f = TRY(Fields::read(s, "KDC reply"));
    KdcRep r;
    auto type = TRY(check_header(f, 0, 1, as ? KRB_AS_REP : KRB_TGS_REP));
    r.msg_type = std::int32_t(type);
    KRB_OPTIONAL(r.padata, f, 2, get_padata_list);
    KRB_NEED(r.crealm, f, 3, get_string);
    KRB_NEED(r.cname, f, 4, get_principal);
    KRB_NEED(r.ticket, f, 5, get_ticket);
    KRB_NEED(r.enc_part, f, 6, get_encrypted);
    return r;
}

errors::Result<EncKdcRepPart> decode_enc_kdc_rep_part(View plain) {
    // The plaintext may carry padding after the element (RC4 and the AES types do not pad, but
    // the length is what the first element says).
    if (plain.empty()) return bad("encrypted KDC reply part");
    auto outer = der::read(plain);
    if (!outer)
        return tv::unexpected(
            std::move(outer).error().context("malformed encrypted KDC reply part"));
    const View msg = plain.first(outer->size);
    const unsigned app = plain[0] == application(APP_ENC_AS_REP_PART) ? APP_ENC_AS_REP_PART
                                                                      : APP_ENC_TGS_REP_PART;
    auto s = TRY(application_seq(msg, app, "encrypted KDC reply part"));
    auto f = TRY(Fields::read(s, "encrypted KDC reply part"));
    EncKdcRepPart p;
    KRB_NEED(p.key, f, 0, get_key);
    KRB_NEED(p.nonce, f, 2, get_uint32);
    KRB_NEED(p.endtime, f, 7, get_time);
    KRB_NEED(p.srealm, f, 9, get_string);
    KRB_NEED(p.sname, f, 10, get_principal);
    return p;
}

errors::Result<KrbError> decode_krb_error(View message) {
    auto s = TRY(application_seq(message, APP_KRB_ERROR, "KRB-ERROR"));
    auto f = TRY(Fields::read(s, "KRB-ERROR"));
    TRY(check_header(f, 0, 1, KRB_ERROR));
    KrbError e;
    KRB_NEED(e.stime, f, 4, get_time);
    KRB_NEED(e.susec, f, 5, get_int32);
    KRB_NEED(e.code, f, 6, get_int32);
    KRB_OPTIONAL(e.crealm, f, 7, get_string);
    KRB_NEED(e.realm, f, 9, get_string);
    KRB_NEED(e.sname, f, 10, get_principal);
    KRB_OPTIONAL(e.e_text, f, 11, get_string);
    KRB_OPTIONAL(e.e_data, f, 12, get_octets);
    return e;
}

errors::Result<std::vector<PaData>> decode_method_data(View der) {
    auto e = der::read(der);
    if (!e || e->size != der.size()) return bad("METHOD-DATA");
    return get_padata_list(der, "METHOD-DATA");
}

errors::Result<std::vector<EtypeInfo2Entry>> decode_etype_info2(View der_in) {
    auto e = der::read(der_in);
    if (!e || e->size != der_in.size()) return bad("ETYPE-INFO2");
    auto s = TRY(sequence(der_in, "ETYPE-INFO2"));
    std::vector<EtypeInfo2Entry> out;
    der::Reader r(s);
    while (!r.empty()) {
        auto item = TRY(r.expect(der::SEQUENCE), "malformed ETYPE-INFO2");
        auto f = TRY(Fields::read(item, "ETYPE-INFO2"));
        EtypeInfo2Entry en;
        KRB_NEED(en.etype, f, 0, get_int32);
        KRB_OPTIONAL(en.salt, f, 1, get_string);
        KRB_OPTIONAL(en.s2kparams, f, 2, get_octets);
        out.push_back(std::move(en));
    }
    return out;
}

Bytes encode_pa_enc_ts_enc(std::int64_t seconds, std::int32_t usec) {
    return seq({field(0, time_der(seconds)), int_field(1, usec)});
}

Bytes encode_encrypted_data(const EncryptedData& d) {
    return seq({int_field(0, d.etype), d.kvno ? int_field(1, *d.kvno) : Bytes{},
                field(2, der::octet_string(d.cipher))});
}

// The authenticator's subkey field [6]: every buffer of its encoding holds the key, so each
// is wiped before it goes back to the heap.
Bytes subkey_field(const Key& k) {
    Bytes value = der::octet_string(k.value.view());
    Bytes value_field = field(1, value);
    Bytes type_field = int_field(0, k.enctype);
    Bytes body;
    body.reserve(type_field.size() + value_field.size());
    body.insert(body.end(), type_field.begin(), type_field.end());
    body.insert(body.end(), value_field.begin(), value_field.end());
    Bytes key = der::tlv(der::SEQUENCE, body);
    Bytes out = field(6, key);
    for (Bytes* b : {&value, &value_field, &body, &key}) OPENSSL_cleanse(b->data(), b->size());
    return out;
}

Bytes encode_authenticator(const Authenticator& a) {
    Bytes subkey = a.subkey ? subkey_field(*a.subkey) : Bytes{};
    const Bytes head[] = {int_field(0, PVNO),
                          field(1, string_der(a.crealm)),
                          field(2, principal_der(a.cname)),
                          a.cksum ? field(3, seq({int_field(0, a.cksum->type),
                                                  field(1, der::octet_string(a.cksum->value))}))
                                  : Bytes{},
                          int_field(4, a.cusec),
                          field(5, time_der(a.ctime))};
    const Bytes seq_number = a.seq_number ? int_field(7, *a.seq_number) : Bytes{};
    // Sized in advance, so that no copy of the subkey is left behind by a reallocation.
    std::size_t size = subkey.size() + seq_number.size();
    for (const Bytes& part : head) size += part.size();
    Bytes body;
    body.reserve(size);
    for (const Bytes& part : head) body.insert(body.end(), part.begin(), part.end());
    body.insert(body.end(), subkey.begin(), subkey.end());
    body.insert(body.end(), seq_number.begin(), seq_number.end());
    Bytes inner = der::tlv(der::SEQUENCE, body);
    Bytes out = der::tlv(application(APP_AUTHENTICATOR), inner);
    for (Bytes* b : {&subkey, &body, &inner}) OPENSSL_cleanse(b->data(), b->size());
    return out;
}

Bytes encode_ap_req(std::uint32_t ap_options, View ticket_der, const EncryptedData& authenticator) {
    return der::tlv(application(APP_AP_REQ),
                    seq({int_field(0, PVNO), int_field(1, KRB_AP_REQ), field(2, bits32(ap_options)),
                         field(3, ticket_der), field(4, encode_encrypted_data(authenticator))}));
}

errors::Result<EncryptedData> decode_ap_rep(View message) {
    auto s = TRY(application_seq(message, APP_AP_REP, "AP-REP"));
    auto f = TRY(Fields::read(s, "AP-REP"));
    TRY(check_header(f, 0, 1, KRB_AP_REP));
    EncryptedData d;
    KRB_NEED(d, f, 2, get_encrypted);
    return d;
}

errors::Result<EncApRepPart> decode_enc_ap_rep_part(View plain) {
    auto outer = TRY(der::read(plain), "malformed EncAPRepPart");
    auto s = TRY(application_seq(plain.first(outer.size), APP_ENC_AP_REP_PART, "EncAPRepPart"));
    auto f = TRY(Fields::read(s, "EncAPRepPart"));
    EncApRepPart p;
    KRB_NEED(p.ctime, f, 0, get_time);
    KRB_NEED(p.cusec, f, 1, get_int32);
    KRB_OPTIONAL(p.subkey, f, 2, get_key);
    KRB_OPTIONAL(p.seq_number, f, 3, get_uint32);
    return p;
}

std::string error_code_text(std::int32_t code) {
    struct Entry {
        std::int32_t code;
        const char* name;
        const char* meaning;
    };
    static constexpr Entry TABLE[] = {
        {1, "KDC_ERR_NAME_EXP", "the client's entry has expired"},
        {2, "KDC_ERR_SERVICE_EXP", "the server's entry has expired"},
        {3, "KDC_ERR_BAD_PVNO", "protocol version not supported"},
        {6, "KDC_ERR_C_PRINCIPAL_UNKNOWN", "client not found in Kerberos database"},
        {7, "KDC_ERR_S_PRINCIPAL_UNKNOWN", "server not found in Kerberos database"},
        {8, "KDC_ERR_PRINCIPAL_NOT_UNIQUE", "multiple principal entries"},
        {9, "KDC_ERR_NULL_KEY", "the client or server has a null key"},
        {12, "KDC_ERR_POLICY", "KDC policy rejects the request"},
        {13, "KDC_ERR_BADOPTION", "KDC cannot accommodate the requested option"},
        {14, "KDC_ERR_ETYPE_NOSUPP", "KDC has no support for the encryption type"},
        {15, "KDC_ERR_SUMTYPE_NOSUPP", "KDC has no support for the checksum type"},
        {16, "KDC_ERR_PADATA_TYPE_NOSUPP", "KDC has no support for the pre-authentication type"},
        {18, "KDC_ERR_CLIENT_REVOKED", "the client's credentials have been revoked"},
        {19, "KDC_ERR_SERVICE_REVOKED", "the server's credentials have been revoked"},
        {20, "KDC_ERR_TGT_REVOKED", "the ticket-granting ticket has been revoked"},
        {21, "KDC_ERR_CLIENT_NOTYET", "the client is not yet valid"},
        {22, "KDC_ERR_SERVICE_NOTYET", "the server is not yet valid"},
        {23, "KDC_ERR_KEY_EXPIRED", "the password has expired"},
        {24, "KDC_ERR_PREAUTH_FAILED", "pre-authentication failed (wrong password)"},
        {25, "KDC_ERR_PREAUTH_REQUIRED", "additional pre-authentication required"},
        {26, "KDC_ERR_SERVER_NOMATCH", "requested server and ticket do not match"},
        {29, "KDC_ERR_SVC_UNAVAILABLE", "the service is unavailable"},
        {31, "KRB_AP_ERR_BAD_INTEGRITY", "integrity check on a decrypted field failed"},
        {32, "KRB_AP_ERR_TKT_EXPIRED", "the ticket has expired"},
        {33, "KRB_AP_ERR_TKT_NYV", "the ticket is not yet valid"},
        {34, "KRB_AP_ERR_REPEAT", "the request is a replay"},
        {35, "KRB_AP_ERR_NOT_US", "the ticket is not for us"},
        {36, "KRB_AP_ERR_BADMATCH", "the ticket and authenticator do not match"},
        {37, "KRB_AP_ERR_SKEW", "clock skew too great"},
        {39, "KRB_AP_ERR_BADVERSION", "protocol version mismatch"},
        {40, "KRB_AP_ERR_MSG_TYPE", "invalid message type"},
        {41, "KRB_AP_ERR_MODIFIED", "message stream modified"},
        {44, "KRB_AP_ERR_BADKEYVER", "the key version is not available"},
        {45, "KRB_AP_ERR_NOKEY", "the service key is not available"},
        {46, "KRB_AP_ERR_MUT_FAIL", "mutual authentication failed"},
        {52, "KRB_ERR_RESPONSE_TOO_BIG", "the response is too big for UDP"},
        {60, "KRB_ERR_GENERIC", "generic error"},
        {68, "KDC_ERR_WRONG_REALM", "wrong realm"},
    };
    for (const auto& e : TABLE)
        if (e.code == code)
            return std::string(e.name) + " (" + std::to_string(code) + "): " + e.meaning;
    return "Kerberos error " + std::to_string(code);
}

std::string printable(std::string_view text) {
    std::string t;
    for (char c : text) {
        if (t.size() >= 200) break;
        t += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return t;
}

std::string error_text(const KrbError& e) {
    std::string text = error_code_text(e.code);
    if (e.e_text && !e.e_text->empty()) text += " (" + printable(*e.e_text) + ")";
    return text;
}

}  // namespace auth::krb
