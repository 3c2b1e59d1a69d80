#include "auth/credssp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "auth/der.hpp"
#include "auth/ntlm.hpp"
#include "errors/try.hpp"

namespace auth::credssp {

namespace {

using der::context;

errors::Error error(std::string text) { return errors::Error(std::move(text)); }


void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

Bytes sha256(std::initializer_list<View> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes out(32);
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (View p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-256 unavailable");
    return out;
}

View magic(const char* text) {
    return View(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text) + 1);
}

}  // namespace

// ---- messages ----

Bytes encode(const TsRequest& req) {
    Bytes body = der::explicit_tag(0, der::integer(req.version));
    if (!req.nego_tokens.empty()) {
        Bytes list;
        for (const auto& t : req.nego_tokens)
            append(list, der::tlv(der::SEQUENCE, der::explicit_tag(0, der::octet_string(t))));
        append(body, der::explicit_tag(1, der::tlv(der::SEQUENCE, list)));
    }
    if (req.auth_info) append(body, der::explicit_tag(2, der::octet_string(*req.auth_info)));
    if (req.pub_key_auth) append(body, der::explicit_tag(3, der::octet_string(*req.pub_key_auth)));
    if (req.error_code)
        append(body, der::explicit_tag(4, der::integer(std::int32_t(*req.error_code))));
    if (req.client_nonce) append(body, der::explicit_tag(5, der::octet_string(*req.client_nonce)));
    return der::tlv(der::SEQUENCE, body);
}

errors::Result<std::optional<std::size_t>> ts_request_size(View in) {
    if (!in.empty() && in[0] != der::SEQUENCE) return tv::unexpected(error("not a TSRequest"));
    return TRY(der::element_size(in), "TSRequest");
}

errors::Result<TsRequest> decode_ts_request(View in) {
    auto outer = TRY(der::read(in), "TSRequest");
    if (outer.tag != der::SEQUENCE) return tv::unexpected(error("not a TSRequest"));
    if (outer.size != in.size()) return tv::unexpected(error("TSRequest: bytes after the message"));
    TsRequest req;
    der::Reader r(outer.content);
    auto version = TRY(r.expect(context(0)), "TSRequest version");
    auto vi = TRY(der::unwrap_explicit(version, der::INTEGER), "TSRequest version");
    req.version = TRY(der::to_integer(vi), "TSRequest version");

    auto nego = TRY(r.optional(context(1)), "TSRequest negoTokens");
    if (nego) {
        auto list = TRY(der::unwrap_explicit(*nego, der::SEQUENCE), "TSRequest negoTokens");
        der::Reader lr(list);
        while (!lr.empty()) {
            auto item = TRY(lr.expect(der::SEQUENCE), "TSRequest negoTokens");
            der::Reader ir(item);
            auto tok = TRY(ir.expect(context(0)), "TSRequest negoToken");
            TRY(ir.finish(), "TSRequest negoToken");
            auto t = TRY(der::explicit_octets(tok), "TSRequest negoToken");
            req.nego_tokens.push_back(std::move(t));
        }
    }
    struct Field {
        unsigned tag;
        std::optional<Bytes>* into;
        const char* name;
    };
    for (auto f : {Field{2, &req.auth_info, "TSRequest authInfo"},
                   Field{3, &req.pub_key_auth, "TSRequest pubKeyAuth"}}) {
        auto e = TRY(r.optional(context(f.tag)), f.name);
        if (e) {
            *f.into = TRY(der::explicit_octets(*e), f.name);
        }
    }
    auto code = TRY(r.optional(context(4)), "TSRequest errorCode");
    if (code) {
        auto ci = TRY(der::unwrap_explicit(*code, der::INTEGER), "TSRequest errorCode");
        auto c = TRY(der::to_integer(ci), "TSRequest errorCode");
        if (c < INT32_MIN || c > INT64_C(0xffffffff))
            return tv::unexpected(error("TSRequest errorCode out of range"));
        req.error_code = std::uint32_t(c);
    }
    auto nonce = TRY(r.optional(context(5)), "TSRequest clientNonce");
    if (nonce) {
        req.client_nonce = TRY(der::explicit_octets(*nonce), "TSRequest clientNonce");
    }
    TRY(r.finish(), "TSRequest");
    return req;
}

errors::Result<SecretBytes> encode_ts_credentials(const LogonNames& names,
                                                  const SecretText& password) {
    auto domain = ntlm::utf16le(names.domain);
    auto user = ntlm::utf16le(names.user);
    auto secret = ntlm::utf16le_secret(password);
    if (!domain || !user || !secret)
        return tv::unexpected(error("credentials are not valid UTF-8"));
    const auto tlv_size = [](std::size_t n) { return der::header_size(n) + n; };
    const View texts[3] = {*domain, *user, secret->view()};
    std::size_t fields = 0;
    for (View t : texts) fields += tlv_size(tlv_size(t.size()));
    const std::size_t creds = tlv_size(fields);             // TSPasswordCreds
    const std::size_t type = tlv_size(3);                   // [0] INTEGER 1
    const std::size_t wrapped = tlv_size(tlv_size(creds));  // [1] OCTET STRING
    SecretBytes out(tlv_size(type + wrapped));
    std::uint8_t* at = der::put_header(out.data(), der::SEQUENCE, type + wrapped);
    at = der::put_header(at, context(0), 3);
    at = der::put_header(at, der::INTEGER, 1);
    *at++ = 1;
    at = der::put_header(at, context(1), tlv_size(creds));
    at = der::put_header(at, der::OCTET_STRING, creds);
    at = der::put_header(at, der::SEQUENCE, fields);
    for (unsigned i = 0; i < 3; ++i) {
        at = der::put_header(at, context(i), tlv_size(texts[i].size()));
        at = der::put_header(at, der::OCTET_STRING, texts[i].size());
        if (!texts[i].empty()) std::memcpy(at, texts[i].data(), texts[i].size());
        at += texts[i].size();
    }
    if (at != out.data() + out.size()) throw std::logic_error("TSCredentials size");
    return out;
}

errors::Result<Credentials> decode_ts_credentials(View in) {
    auto outer = TRY(der::read(in), "TSCredentials");
    if (outer.tag != der::SEQUENCE || outer.size != in.size())
        return tv::unexpected(error("not a TSCredentials"));
    der::Reader r(outer.content);
    auto type = TRY(r.expect(context(0)), "TSCredentials credType");
    auto ti = TRY(der::unwrap_explicit(type, der::INTEGER), "TSCredentials credType");
    auto t = TRY(der::to_integer(ti), "TSCredentials credType");
    if (t != 1) return tv::unexpected(error("TSCredentials: not password credentials"));
    auto cred = TRY(r.expect(context(1)), "TSCredentials credentials");
    TRY(r.finish(), "TSCredentials");
    auto inner = TRY(der::unwrap_explicit(cred, der::OCTET_STRING), "TSCredentials credentials");
    auto seq = TRY(der::read(inner), "TSPasswordCreds");
    if (seq.tag != der::SEQUENCE || seq.size != inner.size())
        return tv::unexpected(error("not a TSPasswordCreds"));
    der::Reader pr(seq.content);
    View texts[3];
    for (unsigned i = 0; i < 3; ++i) {
        auto f = TRY(pr.expect(context(i)), "TSPasswordCreds");
        auto o = TRY(der::unwrap_explicit(f, der::OCTET_STRING), "TSPasswordCreds");
        if (o.size() % 2) return tv::unexpected(error("TSPasswordCreds: odd UTF-16 length"));
        texts[i] = o;
    }
    TRY(pr.finish(), "TSPasswordCreds");
    std::string password = ntlm::utf8(texts[2]);
    Credentials out{ntlm::utf8(texts[1]), SecretText::from_text(password), ntlm::utf8(texts[0])};
    wipe(password.data(), password.size());
    return out;
}

Bytes client_server_hash(View nonce, View key) {
    return sha256({magic("CredSSP Client-To-Server Binding Hash"), nonce, key});
}

Bytes server_client_hash(View nonce, View key) {
    return sha256({magic("CredSSP Server-To-Client Binding Hash"), nonce, key});
}

std::string ntstatus_text(std::uint32_t status) {
    static constexpr struct {
        std::uint32_t code;
        const char* name;
    } names[] = {
        {0xC0000022, "STATUS_ACCESS_DENIED"},       {0xC000006D, "STATUS_LOGON_FAILURE"},
        {0xC000006E, "STATUS_ACCOUNT_RESTRICTION"}, {0xC000006F, "STATUS_INVALID_LOGON_HOURS"},
        {0xC0000070, "STATUS_INVALID_WORKSTATION"}, {0xC0000071, "STATUS_PASSWORD_EXPIRED"},
        {0xC0000072, "STATUS_ACCOUNT_DISABLED"},    {0xC000015B, "STATUS_LOGON_TYPE_NOT_GRANTED"},
        {0xC0000193, "STATUS_ACCOUNT_EXPIRED"},     {0xC0000224, "STATUS_PASSWORD_MUST_CHANGE"},
        {0xC0000234, "STATUS_ACCOUNT_LOCKED_OUT"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    for (const auto& n : names)
        if (n.code == status) return std::string(n.name) + " (" + hex + ")";
    return hex;
}

// ---- the client ----

CredsspClient CredsspClient::start(Credentials credentials, Bytes server_public_key,
                                   std::string server_name) {
    // The mechanism is chosen on the first step, once the caller has said where the user's KDC
    // is (or that there is none).
    CredsspClient client(std::move(credentials), std::move(server_public_key), nullptr);
    client.server_name_ = std::move(server_name);
    return client;
}

CredsspClient::CredsspClient(Credentials credentials, Bytes server_public_key,
                             std::unique_ptr<Mechanism> mechanism, Options options)
    : credentials_(std::move(credentials)),
      public_key_(std::move(server_public_key)),
      mech_(std::move(mechanism)) {
    if (options.nonce) nonce_ = *options.nonce;
    else if (RAND_bytes(nonce_.data(), int(nonce_.size())) != 1)
        throw std::runtime_error("no random bytes available");
}

CredsspClient::~CredsspClient() = default;
CredsspClient::CredsspClient(CredsspClient&&) noexcept = default;
CredsspClient& CredsspClient::operator=(CredsspClient&&) noexcept = default;

errors::Result<Step> CredsspClient::fail(errors::Error e) {
    state_ = State::failed;
    return tv::unexpected(std::move(e));
}

errors::Result<Step> CredsspClient::step(View server_bytes) {
    if (state_ == State::initial) {
        state_ = State::negotiating;
        if (!mech_) {
            if (auto lookup = users_kdc_lookup(credentials_, server_name_)) {
                Step s;
                s.kind = Step::Kind::kdc_lookup;
                s.lookup = std::move(lookup);
                return s;
            }
            mech_ = choose_mechanism(credentials_, server_name_, std::nullopt);
        }
        return after_mech(mech_->step({}));
    }
    if (state_ == State::done || state_ == State::failed) return step_request(TsRequest{});
    auto req = decode_ts_request(server_bytes);
    if (!req) return fail(std::move(req).error());
    return step_request(*req);
}

errors::Result<Step> CredsspClient::step_request(const TsRequest& server_request) {
    switch (state_) {
        case State::initial: return fail(error("CredSSP exchange not started"));
        case State::negotiating:
        case State::awaiting_public_key: break;
        case State::done: return fail(error("CredSSP exchange already complete"));
        case State::failed: return tv::unexpected(error("CredSSP exchange already failed"));
    }
    if (!mech_) return fail(error("CredSSP waits for the KDC lookup"));
    const TsRequest* req = &server_request;
    if (req->error_code)
        return fail(error("server refused the authentication: " + ntstatus_text(*req->error_code)));
    if (req->version < 2)
        return fail(error("unsupported CredSSP version " + std::to_string(req->version)));
    peer_version_ = std::min(req->version, CREDSSP_VERSION);
    if (state_ == State::awaiting_public_key) return finish(*req);
    if (req->nego_tokens.empty()) return fail(error("server sent no authentication token"));
    return after_mech(mech_->step(req->nego_tokens.front()));
}

errors::Result<Step> CredsspClient::kdc_reply(Bytes reply) {
    if (state_ != State::negotiating || !mech_)
        return fail(error("CredSSP did not ask for a KDC exchange"));
    return after_mech(mech_->kdc_reply(std::move(reply)));
}

errors::Result<Step> CredsspClient::kdc_located(std::optional<KdcLocation> where) {
    if (state_ != State::negotiating) return fail(error("CredSSP did not ask for a KDC lookup"));
    if (!mech_) {
        mech_ = choose_mechanism(credentials_, server_name_, std::move(where));
        return after_mech(mech_->step({}));
    }
    return after_mech(mech_->kdc_located(std::move(where)));
}

errors::Result<Step> CredsspClient::after_mech(errors::Result<MechOutput> out) {
    if (!out) return fail(std::move(out).error());
    if (out->kdc_request) {
        Step s;
        s.kind = Step::Kind::kdc_request;
        s.kdc = std::move(out->kdc_request);
        return s;
    }
    if (out->kdc_lookup) {
        Step s;
        s.kind = Step::Kind::kdc_lookup;
        s.lookup = std::move(out->kdc_lookup);
        return s;
    }
    TsRequest req;
    if (!out->token.empty()) req.nego_tokens.push_back(std::move(out->token));
    if (out->complete) {
        // The context is up: prove that we talk to the holder of the TLS key.
        Bytes proof = peer_version_ >= NONCE_VERSION ? client_server_hash(nonce_, public_key_)
                                                     : public_key_;
        auto sealed = mech_->wrap(proof);
        if (!sealed) return fail(std::move(sealed).error().context("sealing the public key"));
        req.pub_key_auth = std::move(*sealed);
        if (peer_version_ >= NONCE_VERSION) req.client_nonce = Bytes(nonce_.begin(), nonce_.end());
        state_ = State::awaiting_public_key;
    } else if (req.nego_tokens.empty()) {
        return fail(error("authentication produced no token"));
    }
    return Step{Step::Kind::send, encode(req), true, std::nullopt};
}

errors::Result<Step> CredsspClient::finish(const TsRequest& answer) {
    // A last SPNEGO token (the server's mechListMIC) may come with the proof.
    if (!answer.nego_tokens.empty()) {
        auto out = mech_->step(answer.nego_tokens.front());
        if (!out) return fail(std::move(out).error());
        if (out->asks_caller() || !out->token.empty() || !out->complete)
            return fail(error("server continued the authentication after it completed"));
    }
    if (!answer.pub_key_auth) return fail(error("server sent no public key proof"));
    auto proof = mech_->unwrap(*answer.pub_key_auth);
    if (!proof) return fail(std::move(proof).error().context("server public key proof"));
    Bytes expected;
    if (peer_version_ >= NONCE_VERSION) {
        expected = server_client_hash(nonce_, public_key_);
    } else {
        // Below version 5 the server returns the key as a little-endian number plus one.
        expected = public_key_;
        for (auto& b : expected)
            if (++b != 0) break;
    }
    if (proof->size() != expected.size() ||
        CRYPTO_memcmp(proof->data(), expected.data(), expected.size()) != 0)
        return fail(error("server public key proof does not match"));

    // The server logs on with the names the mechanism used (the domain of a local account,
    // the user's part of DOMAIN\user), not with the text as it was typed.
    const LogonNames names = mech_->logon_names().value_or(
        LogonNames{credentials_.user, credentials_.domain});
    auto creds = encode_ts_credentials(names, credentials_.password);
    if (!creds) return fail(std::move(creds).error());
    auto sealed = mech_->wrap(creds->view());
    creds->clear();
    if (!sealed) return fail(std::move(sealed).error().context("sealing the credentials"));
    TsRequest req;
    req.auth_info = std::move(*sealed);
    state_ = State::done;
    credentials_.password.clear();
    return Step{Step::Kind::send, encode(req), false, std::nullopt};
}

}  // namespace auth::credssp
