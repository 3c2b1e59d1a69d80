#include "auth/ntlm.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "errors/try.hpp"
#include "ntlm_upper_case.hpp"
#include "wire/bytes.hpp"
#include "wire/utf16.hpp"

namespace auth::ntlm {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t TYPE_NEGOTIATE = 1, TYPE_CHALLENGE = 2, TYPE_AUTHENTICATE = 3;
// Windows 10, build 19041, NTLM revision 15: what the server sees in our Version fields.
constexpr std::uint8_t VERSION[8] = {10, 0, 0x61, 0x4a, 0, 0, 0, 15};
// The NTLMSSP mechanism OID 1.3.6.1.4.1.311.2.2.10.
constexpr std::uint8_t NTLM_OID[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04,
                                     0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

errors::Error error(std::string text) { return errors::Error(std::move(text)); }

// A (length, max length, offset) field and the payload it points to.
bool read_field(View msg, std::size_t at, View& out) {
    wire::Reader r(msg.subspan(at));
    std::uint16_t len = 0, max = 0;
    std::uint32_t offset = 0;
    if (!r.u16le(len) || !r.u16le(max) || !r.u32le(offset)) return false;
    if (offset > msg.size() || msg.size() - offset < len) return false;
    out = msg.subspan(offset, len);
    return true;
}

errors::Result<void> check_header(View msg, std::uint32_t type, std::size_t min) {
    if (msg.size() < min) return tv::unexpected(error("truncated NTLM message"));
    if (std::memcmp(msg.data(), SIGNATURE, 8) != 0)
        return tv::unexpected(error("not an NTLM message"));
    wire::Reader r(msg.subspan(8));
    std::uint32_t t = 0;
    r.u32le(t);
    if (t != type)
        return tv::unexpected(error("unexpected NTLM message type " + std::to_string(t)));
    return {};
}

void put_u16le(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put_u32le(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Writes a payload field header at `at` and appends the payload.
void put_field(Bytes& msg, std::size_t at, View payload) {
    put_u16le(msg, at, std::uint16_t(payload.size()));
    put_u16le(msg, at + 2, std::uint16_t(payload.size()));
    put_u32le(msg, at + 4, std::uint32_t(msg.size()));
    msg.insert(msg.end(), payload.begin(), payload.end());
}

Bytes concat(std::initializer_list<View> parts) {
    Bytes out;
    for (View p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

View view(const char* magic) {
    return View(reinterpret_cast<const std::uint8_t*>(magic), std::strlen(magic) + 1);
}

template <class T>
void random_fill(T& buf) {
    if (RAND_bytes(buf.data(), int(buf.size())) != 1)
        throw std::runtime_error("no random bytes available");
}

}  // namespace

// ---- text ----

errors::Result<Bytes> utf16le(std::string_view s) {
    Bytes out(s.size() * 2);
    auto n = wire::write_utf16le(s, out);
    if (!n) return tv::unexpected(error("text is not valid UTF-8"));
    out.resize(*n);
    return out;
}

errors::Result<SecretBytes> utf16le_secret(const SecretText& s) {
    SecretBytes wide(s.size() * 2);
    auto n = wire::write_utf16le(s.text(), std::span(wide.data(), wide.size()));
    if (!n) return tv::unexpected(error("text is not valid UTF-8"));
    if (*n == wide.size()) return wide;
    return SecretBytes(wide.view().first(*n));
}

std::string utf8(View in) { return wire::utf8_from_utf16le_lossy(in); }

Bytes upper_utf16le(View in) {
    Bytes out(in.begin(), in.end());
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        const std::uint16_t u = simple_upper(std::uint16_t(out[i] | out[i + 1] << 8));
        out[i] = std::uint8_t(u);
        out[i + 1] = std::uint8_t(u >> 8);
    }
    return out;
}

namespace {

// NTOWFv2 over the UTF-16LE forms.
Key ntowfv2_utf16(const SecretBytes& password, View user, View domain) {
    Key nt_hash = md4(password.view());
    const Key out = hmac_md5(nt_hash, {View(upper_utf16le(user)), domain});
    OPENSSL_cleanse(nt_hash.data(), nt_hash.size());
    return out;
}

}  // namespace

errors::Result<Key> ntowfv2(const SecretText& password, std::string_view user,
                            std::string_view domain) {
    auto pw = utf16le_secret(password);
    if (!pw) return tv::unexpected(error("password is not valid UTF-8"));
    auto u = utf16le(user);
    if (!u) return tv::unexpected(error("user name is not valid UTF-8"));
    auto d = utf16le(domain);
    if (!d) return tv::unexpected(error("domain is not valid UTF-8"));
    return ntowfv2_utf16(*pw, *u, *d);
}

// ---- AV pairs ----

errors::Result<std::vector<AvPair>> decode_av_pairs(View in) {
    std::vector<AvPair> pairs;
    wire::Reader r(in);
    for (;;) {
        std::uint16_t id = 0, len = 0;
        if (!r.u16le(id) || !r.u16le(len))
            return tv::unexpected(error("truncated NTLM target information"));
        View value;
        if (!r.bytes(len, value)) return tv::unexpected(error("truncated NTLM target information"));
        if (id == MSV_AV_EOL) return pairs;
        pairs.push_back(AvPair{id, Bytes(value.begin(), value.end())});
    }
}

Bytes encode_av_pairs(const std::vector<AvPair>& pairs) {
    Bytes out;
    wire::Writer w(out);
    for (const auto& p : pairs) w.u16le(p.id).u16le(std::uint16_t(p.value.size())).bytes(p.value);
    w.u16le(MSV_AV_EOL).u16le(0);
    return out;
}

// ---- messages ----

Bytes encode_negotiate(std::uint32_t flags) {
    Bytes msg;
    wire::Writer w(msg);
    w.bytes(SIGNATURE).u32le(TYPE_NEGOTIATE).u32le(flags);
    w.zeros(8);  // domain: none supplied
    w.zeros(8);  // workstation: none supplied
    w.bytes(VERSION);
    // The fields point at the end of the fixed part, where an empty payload would start.
    put_u32le(msg, 20, 40);
    put_u32le(msg, 28, 40);
    return msg;
}

errors::Result<Challenge> decode_challenge(View msg) {
    if (auto ok = check_header(msg, TYPE_CHALLENGE, 48); !ok) return tv::unexpected(ok.error());
    Challenge c;
    View name, info;
    if (!read_field(msg, 12, name)) return tv::unexpected(error("bad NTLM target name field"));
    wire::Reader r(msg.subspan(20));
    r.u32le(c.flags);
    View challenge;
    r.bytes(8, challenge);
    std::copy(challenge.begin(), challenge.end(), c.server_challenge.begin());
    if (c.flags & NEGOTIATE_TARGET_INFO) {
        if (!read_field(msg, 40, info))
            return tv::unexpected(error("bad NTLM target information field"));
    }
    c.target_name.assign(name.begin(), name.end());
    c.target_info.assign(info.begin(), info.end());
    return c;
}

Bytes encode_challenge(const Challenge& c) {
    Bytes msg;
    wire::Writer w(msg);
    w.bytes(SIGNATURE).u32le(TYPE_CHALLENGE).zeros(8).u32le(c.flags).bytes(c.server_challenge);
    w.zeros(8).zeros(8).bytes(VERSION);
    put_field(msg, 12, c.target_name);
    put_field(msg, 40, c.target_info);
    return msg;
}

errors::Result<Authenticate> decode_authenticate(View msg) {
    if (auto ok = check_header(msg, TYPE_AUTHENTICATE, 64); !ok) return tv::unexpected(ok.error());
    Authenticate a;
    View f[6];
    for (int i = 0; i < 6; ++i)
        if (!read_field(msg, 12 + 8 * std::size_t(i), f[i]))
            return tv::unexpected(error("bad NTLM authenticate field"));
    a.lm_response.assign(f[0].begin(), f[0].end());
    a.nt_response.assign(f[1].begin(), f[1].end());
    a.domain.assign(f[2].begin(), f[2].end());
    a.user.assign(f[3].begin(), f[3].end());
    a.workstation.assign(f[4].begin(), f[4].end());
    a.encrypted_session_key.assign(f[5].begin(), f[5].end());
    wire::Reader r(msg.subspan(60));
    r.u32le(a.flags);
    if (msg.size() >= 88) {
        a.mic_offset = 72;
        std::copy(msg.begin() + 72, msg.begin() + 88, a.mic.begin());
    }
    return a;
}

Response compute_response(const Key& key, const std::array<std::uint8_t, 8>& server_challenge,
                          const std::array<std::uint8_t, 8>& client_challenge,
                          std::uint64_t timestamp, View target_info, bool lm_zero) {
    Bytes temp;
    wire::Writer w(temp);
    w.u8(1)
        .u8(1)
        .zeros(6)
        .u64le(timestamp)
        .bytes(client_challenge)
        .zeros(4)
        .bytes(target_info)
        .zeros(4);
    const Key proof = hmac_md5(key, {View(server_challenge), View(temp)});
    Response r;
    r.nt_response = concat({proof, temp});
    r.session_base_key = hmac_md5(key, proof);
    if (lm_zero) {
        r.lm_response.assign(24, 0);
    } else {
        const Key lm = hmac_md5(key, {View(server_challenge), View(client_challenge)});
        r.lm_response = concat({lm, client_challenge});
    }
    return r;
}

namespace {

DirectionKeys keys_for(const Key& k, std::uint32_t flags, const char* sign_magic,
                       const char* seal_magic) {
    DirectionKeys d;
    d.signing = md5({View(k), view(sign_magic)});
    // The sealing key is cut to the strength negotiated before the magic constant is added.
    std::size_t n = (flags & NEGOTIATE_128) ? 16 : (flags & NEGOTIATE_56) ? 7 : 5;
    Key seal = md5({View(k).first(n), view(seal_magic)});
    d.sealing = SecretBytes(View(seal));
    OPENSSL_cleanse(seal.data(), seal.size());
    return d;
}

}  // namespace

DirectionKeys client_keys(const Key& k, std::uint32_t flags) {
    return keys_for(k, flags, "session key to client-to-server signing key magic constant",
                    "session key to client-to-server sealing key magic constant");
}

DirectionKeys server_keys(const Key& k, std::uint32_t flags) {
    return keys_for(k, flags, "session key to server-to-client signing key magic constant",
                    "session key to server-to-client sealing key magic constant");
}

// ---- signing and sealing ----

Sealer::Sealer(const DirectionKeys& keys, std::uint32_t flags)
    : signing_(keys.signing), rc4_(keys.sealing.view()), flags_(flags) {}

Sealer::~Sealer() { OPENSSL_cleanse(signing_.data(), signing_.size()); }

std::array<std::uint8_t, 16> Sealer::signature(View message) {
    std::uint8_t seq[4];
    for (int i = 0; i < 4; ++i) seq[i] = std::uint8_t(seq_ >> (8 * i));
    // In parts, so that the plaintext (the delegated password, for one) is never copied.
    const Key mac = hmac_md5(signing_, {View(seq, 4), message});
    std::array<std::uint8_t, 16> sig{1, 0, 0, 0};
    std::copy(mac.begin(), mac.begin() + 8, sig.begin() + 4);
    if (flags_ & NEGOTIATE_KEY_EXCH)
        rc4_.apply_in_place(std::span<std::uint8_t>(sig).subspan(4, 8));
    std::copy(seq, seq + 4, sig.begin() + 12);
    ++seq_;
    return sig;
}

Bytes Sealer::seal(View message) {
    Bytes sealed = rc4_.apply(message);
    const auto sig = signature(message);
    return concat({sig, sealed});
}

errors::Result<Bytes> Sealer::unseal(View token) {
    if (token.size() < 16) return tv::unexpected(error("sealed NTLM message too short"));
    Bytes plain = rc4_.apply(token.subspan(16));
    const auto sig = signature(plain);
    if (CRYPTO_memcmp(sig.data(), token.data(), sig.size()) != 0)
        return tv::unexpected(error("NTLM message signature does not match"));
    return plain;
}

std::array<std::uint8_t, 16> Sealer::sign(View message) { return signature(message); }

errors::Result<void> Sealer::verify(View message, View sig) {
    const auto expected = signature(message);
    if (sig.size() != 16 || CRYPTO_memcmp(expected.data(), sig.data(), expected.size()) != 0)
        return tv::unexpected(error("NTLM message signature does not match"));
    return {};
}

std::uint64_t filetime_now() {
    using namespace std::chrono;
    // 11644473600 s between 1601-01-01 and 1970-01-01.
    const auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    return std::uint64_t(since_unix.count() / 100) + 116444736000000000ull;
}

// ---- the mechanism ----

NtlmMechanism::NtlmMechanism(NtlmIdentity identity, SecretText password, std::string server_name,
                             Inputs inputs)
    : identity_(std::move(identity)),
      password_(std::move(password)),
      server_name_(std::move(server_name)),
      inputs_(inputs) {}

NtlmMechanism::NtlmMechanism(const Credentials& credentials, std::string server_name, Inputs inputs)
    : NtlmMechanism(NtlmIdentity{credentials.user, credentials.domain, false},
                    credentials.password.clone(), std::move(server_name), inputs) {}

NtlmMechanism::~NtlmMechanism() { OPENSSL_cleanse(exported_key_.data(), exported_key_.size()); }

std::optional<LogonNames> NtlmMechanism::logon_names() const { return sent_names_; }

std::span<const std::uint8_t> NtlmMechanism::oid_der() const { return NTLM_OID; }

errors::Result<MechOutput> NtlmMechanism::step(std::span<const std::uint8_t> input) {
    switch (state_) {
        case State::initial: {
            negotiate_ = encode_negotiate(CLIENT_FLAGS);
            state_ = State::negotiate_sent;
            return MechOutput{std::nullopt, negotiate_, false};
        }
        case State::negotiate_sent: {
            auto out = authenticate(input);
            state_ = out ? State::complete : State::failed;
            return out;
        }
        case State::complete:
            if (input.empty()) return MechOutput{std::nullopt, {}, true};
            return tv::unexpected(error("unexpected NTLM token after authentication"));
        case State::failed: break;
    }
    return tv::unexpected(error("NTLM authentication already failed"));
}

errors::Result<MechOutput> NtlmMechanism::authenticate(View challenge_bytes) {
    auto ch = TRY(decode_challenge(challenge_bytes), "NTLM challenge");
    // Without extended session security NTLM falls back to the LM-derived keys of NTLMv1,
    // which this client does not offer.
    if (!(ch.flags & NEGOTIATE_EXTENDED_SESSIONSECURITY))
        return tv::unexpected(error("NTLM server refused extended session security"));
    if (!(ch.flags & NEGOTIATE_UNICODE))
        return tv::unexpected(error("NTLM server refused Unicode"));
    const std::uint32_t flags = ch.flags & CLIENT_FLAGS;

    auto pairs = TRY(
        decode_av_pairs(ch.target_info.empty() ? View(encode_av_pairs({})) : View(ch.target_info)),
        "NTLM challenge");

    std::optional<std::uint64_t> server_time;
    bool has_flags = false;
    View computer_name;
    for (auto& p : pairs) {
        if (p.id == MSV_AV_NB_COMPUTER_NAME) computer_name = p.value;
        if (p.id == MSV_AV_TIMESTAMP && p.value.size() == 8) {
            std::uint64_t t = 0;
            for (int i = 7; i >= 0; --i) t = (t << 8) | p.value[std::size_t(i)];
            server_time = t;
        } else if (p.id == MSV_AV_FLAGS && p.value.size() == 4) {
            p.value[0] |= std::uint8_t(AV_FLAG_MIC_PRESENT);
            has_flags = true;
        }
    }
    // We send a MIC, say so; name the service we mean; send no channel bindings, since the
    // TLS channel is already bound through CredSSP's public-key check.
    if (!has_flags)
        pairs.push_back(AvPair{MSV_AV_FLAGS, {std::uint8_t(AV_FLAG_MIC_PRESENT), 0, 0, 0}});
    auto target = utf16le("TERMSRV/" + server_name_);
    if (!target) return tv::unexpected(error("server name is not valid UTF-8"));
    pairs.push_back(AvPair{MSV_AV_TARGET_NAME, std::move(*target)});
    const Bytes temp_info = encode_av_pairs(pairs);

    auto user = utf16le(identity_.user);
    if (!user) return tv::unexpected(error("user name is not valid UTF-8"));
    Bytes domain;
    if (identity_.domain_from_server) {
        // A local account of the server: its domain is the server's own NetBIOS name.
        if (computer_name.empty()) computer_name = ch.target_name;
        if (computer_name.empty())
            return tv::unexpected(error("NTLM server named no computer for its local account"));
        domain.assign(computer_name.begin(), computer_name.end());
    } else {
        auto d = utf16le(identity_.domain);
        if (!d) return tv::unexpected(error("domain is not valid UTF-8"));
        domain = std::move(*d);
    }
    auto password = utf16le_secret(password_);
    if (!password) return tv::unexpected(error("password is not valid UTF-8"));
    std::optional<Key> key = ntowfv2_utf16(*password, *user, domain);
    password->clear();
    std::array<std::uint8_t, 8> client_challenge{};
    if (inputs_.client_challenge) client_challenge = *inputs_.client_challenge;
    else random_fill(client_challenge);
    const std::uint64_t time = server_time.value_or(inputs_.now_filetime ? inputs_.now_filetime
                                                                         : filetime_now());
    Response resp = compute_response(*key, ch.server_challenge, client_challenge, time, temp_info,
                                     server_time.has_value());
    OPENSSL_cleanse(key->data(), key->size());

    Bytes encrypted_key;
    if (flags & NEGOTIATE_KEY_EXCH) {
        if (inputs_.exported_session_key) exported_key_ = *inputs_.exported_session_key;
        else random_fill(exported_key_);
        encrypted_key = Rc4(resp.session_base_key).apply(View(exported_key_));
    } else {
        exported_key_ = resp.session_base_key;
    }
    OPENSSL_cleanse(resp.session_base_key.data(), resp.session_base_key.size());

    Bytes msg;
    wire::Writer w(msg);
    w.bytes(SIGNATURE).u32le(TYPE_AUTHENTICATE).zeros(6 * 8).u32le(flags).bytes(VERSION).zeros(16);
    put_field(msg, 12, resp.lm_response);
    put_field(msg, 20, resp.nt_response);
    put_field(msg, 28, domain);
    put_field(msg, 36, *user);
    put_field(msg, 44, {});
    put_field(msg, 52, encrypted_key);
    const Key mic = hmac_md5(exported_key_, {View(negotiate_), challenge_bytes, View(msg)});
    std::copy(mic.begin(), mic.end(), msg.begin() + 72);
    sent_names_ = LogonNames{identity_.user,
                             identity_.domain_from_server ? utf8(domain) : identity_.domain};

    send_.emplace(client_keys(exported_key_, flags), flags);
    recv_.emplace(server_keys(exported_key_, flags), flags);
    return MechOutput{std::nullopt, std::move(msg), true};
}

errors::Result<MechOutput> NtlmMechanism::kdc_reply(std::vector<std::uint8_t>) {
    return tv::unexpected(error("NTLM carries no KDC exchange"));
}

errors::Result<std::vector<std::uint8_t>> NtlmMechanism::wrap(
    std::span<const std::uint8_t> plaintext) {
    if (!send_) return tv::unexpected(error("NTLM context not established"));
    return send_->seal(plaintext);
}

errors::Result<std::vector<std::uint8_t>> NtlmMechanism::unwrap(
    std::span<const std::uint8_t> token) {
    if (!recv_) return tv::unexpected(error("NTLM context not established"));
    return recv_->unseal(token);
}

errors::Result<std::vector<std::uint8_t>> NtlmMechanism::get_mic(
    std::span<const std::uint8_t> message) {
    if (!send_) return tv::unexpected(error("NTLM context not established"));
    const auto sig = send_->sign(message);
    return Bytes(sig.begin(), sig.end());
}

errors::Result<void> NtlmMechanism::verify_mic(std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> mic) {
    if (!recv_) return tv::unexpected(error("NTLM context not established"));
    return recv_->verify(message, mic);
}

}  // namespace auth::ntlm
