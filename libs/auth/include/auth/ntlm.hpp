#pragma once
// NTLMv2 as a CredSSP mechanism: the NEGOTIATE, CHALLENGE and AUTHENTICATE messages with the
// MIC and the target-information pairs, the exported session key, and the signing and sealing
// of the messages that follow (extended session security, RC4 with HMAC-MD5 checksums).

#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/logon_name.hpp"
#include "auth/mechanism.hpp"
#include "auth/secret.hpp"
#include "errors/error.hpp"

namespace auth::ntlm {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

// NegotiateFlags bits.
inline constexpr std::uint32_t NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t NEGOTIATE_OEM = 0x00000002;
inline constexpr std::uint32_t REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NEGOTIATE_SIGN = 0x00000010;
inline constexpr std::uint32_t NEGOTIATE_SEAL = 0x00000020;
inline constexpr std::uint32_t NEGOTIATE_NTLM = 0x00000200;
inline constexpr std::uint32_t NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t TARGET_TYPE_SERVER = 0x00020000;
inline constexpr std::uint32_t NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr std::uint32_t NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NEGOTIATE_VERSION = 0x02000000;
inline constexpr std::uint32_t NEGOTIATE_128 = 0x20000000;
inline constexpr std::uint32_t NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr std::uint32_t NEGOTIATE_56 = 0x80000000;

// What the client asks for in its NEGOTIATE message.
inline constexpr std::uint32_t CLIENT_FLAGS = NEGOTIATE_56 | NEGOTIATE_KEY_EXCH | NEGOTIATE_128 |
                                              NEGOTIATE_VERSION |
                                              NEGOTIATE_EXTENDED_SESSIONSECURITY |
                                              NEGOTIATE_ALWAYS_SIGN | NEGOTIATE_NTLM |
                                              NEGOTIATE_SEAL | NEGOTIATE_SIGN | REQUEST_TARGET |
                                              NEGOTIATE_UNICODE;

// AV_PAIR ids.
inline constexpr std::uint16_t MSV_AV_EOL = 0;
inline constexpr std::uint16_t MSV_AV_NB_COMPUTER_NAME = 1;
inline constexpr std::uint16_t MSV_AV_NB_DOMAIN_NAME = 2;
inline constexpr std::uint16_t MSV_AV_FLAGS = 6;
inline constexpr std::uint16_t MSV_AV_TIMESTAMP = 7;
inline constexpr std::uint16_t MSV_AV_TARGET_NAME = 9;
inline constexpr std::uint16_t MSV_AV_CHANNEL_BINDINGS = 10;
inline constexpr std::uint32_t AV_FLAG_MIC_PRESENT = 0x00000002;

// ---- primitives (MD4 and RC4 are our own: see ntlm_crypto.cpp) ----

Key md4(View data);
Key md5(View data);
Key hmac_md5(View key, View data);
// Over the parts one after the other, without joining them into a buffer first.
Key md5(std::initializer_list<View> parts);
Key hmac_md5(View key, std::initializer_list<View> parts);

class Rc4 {
public:
    explicit Rc4(View key);
    ~Rc4();
    Rc4(const Rc4&) = default;
    Rc4& operator=(const Rc4&) = default;
    void apply_in_place(std::span<std::uint8_t> data);
    Bytes apply(View data);

private:
    std::array<std::uint8_t, 256> s_{};
    std::uint8_t i_ = 0, j_ = 0;
};

// UTF-8 to UTF-16LE; fails (without repeating the text) on invalid UTF-8.
errors::Result<Bytes> utf16le(std::string_view utf8);
// The same for a secret (a password), into secret bytes of the exact size: no copy of it is
// left in a freed buffer.
errors::Result<SecretBytes> utf16le_secret(const SecretText& utf8);
// UTF-16LE to UTF-8, a code unit that is no valid UTF-16 becoming U+FFFD.
std::string utf8(View utf16le);
// Upper case as NTOWFv2 wants it for the user name: Unicode's simple upper-case mapping of
// every UTF-16 code unit (ntlm_upper_case.hpp), the same on every platform.
Bytes upper_utf16le(View utf16);

// NTOWFv2: HMAC_MD5(MD4(UNICODE(password)), UNICODE(Uppercase(user) + domain)).
errors::Result<Key> ntowfv2(const SecretText& password, std::string_view user,
                            std::string_view domain);

// ---- messages ----

struct AvPair {
    std::uint16_t id = 0;
    Bytes value;
    friend bool operator==(const AvPair&, const AvPair&) = default;
};
// The pairs before MsvAvEOL; fails on a truncated list or a missing MsvAvEOL.
errors::Result<std::vector<AvPair>> decode_av_pairs(View in);
// The pairs followed by MsvAvEOL.
Bytes encode_av_pairs(const std::vector<AvPair>& pairs);

Bytes encode_negotiate(std::uint32_t flags);

struct Challenge {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 8> server_challenge{};
    Bytes target_name;
    Bytes target_info;  // raw AV_PAIR list as sent
};
errors::Result<Challenge> decode_challenge(View in);
Bytes encode_challenge(const Challenge& c);

struct Authenticate {
    std::uint32_t flags = 0;
    Bytes lm_response, nt_response, domain, user, workstation, encrypted_session_key;
    std::array<std::uint8_t, 16> mic{};
    std::size_t mic_offset = 0;  // where the MIC sits in the message
};
errors::Result<Authenticate> decode_authenticate(View in);

// The NTLMv2 response and keys for one challenge.
struct Response {
    Bytes nt_response;  // NTProofStr followed by the client's blob
    Bytes lm_response;
    Key session_base_key;
};
// `temp_target_info` is the AV_PAIR list the client puts into its blob (with MsvAvEOL).
Response compute_response(const Key& response_key_nt,
                          const std::array<std::uint8_t, 8>& server_challenge,
                          const std::array<std::uint8_t, 8>& client_challenge,
                          std::uint64_t timestamp, View temp_target_info, bool lm_zero);

// Signing and sealing keys of one direction.
struct DirectionKeys {
    Key signing;
    SecretBytes sealing;
};
DirectionKeys client_keys(const Key& exported_session_key, std::uint32_t flags);
DirectionKeys server_keys(const Key& exported_session_key, std::uint32_t flags);

// One direction's message protection: signature = version 1, checksum, sequence number.
class Sealer {
public:
    Sealer(const DirectionKeys& keys, std::uint32_t flags);
    ~Sealer();
    Sealer(Sealer&&) = default;
    // Seals and signs: the 16-byte signature, then the sealed message.
    Bytes seal(View message);
    // Reverses seal(); fails when the signature does not match.
    errors::Result<Bytes> unseal(View token);
    std::array<std::uint8_t, 16> sign(View message);
    errors::Result<void> verify(View message, View signature);

private:
    std::array<std::uint8_t, 16> signature(View message);
    Key signing_;
    Rc4 rc4_;
    std::uint32_t flags_;
    std::uint32_t seq_ = 0;
};

// Inputs that are random or come from the clock; fixed in tests.
struct Inputs {
    std::optional<std::array<std::uint8_t, 8>> client_challenge;
    std::optional<Key> exported_session_key;
    // FILETIME (100 ns since 1601) used when the server sends no MsvAvTimestamp.
    std::uint64_t now_filetime = 0;
};

std::uint64_t filetime_now();

// The client side of NTLM. The first step() gives the NEGOTIATE message, the second takes the
// CHALLENGE and gives the AUTHENTICATE message, after which the context is complete.
class NtlmMechanism final : public Mechanism {
public:
    // `identity` as split_logon_name gives it; with domain_from_server the domain is the
    // server's NetBIOS computer name from its CHALLENGE (a local account of the server).
    NtlmMechanism(NtlmIdentity identity, SecretText password, std::string server_name,
                  Inputs inputs = {});
    // The credentials' names used as they are, without splitting.
    NtlmMechanism(const Credentials& credentials, std::string server_name, Inputs inputs = {});
    ~NtlmMechanism() override;

    std::span<const std::uint8_t> oid_der() const override;
    errors::Result<MechOutput> step(std::span<const std::uint8_t> input) override;
    errors::Result<MechOutput> kdc_reply(std::vector<std::uint8_t> reply) override;
    errors::Result<std::vector<std::uint8_t>> wrap(
        std::span<const std::uint8_t> plaintext) override;
    errors::Result<std::vector<std::uint8_t>> unwrap(std::span<const std::uint8_t> token) override;
    errors::Result<std::vector<std::uint8_t>> get_mic(
        std::span<const std::uint8_t> message) override;
    errors::Result<void> verify_mic(std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> mic) override;
    // The user and domain of the AUTHENTICATE message, once it is made.
    std::optional<LogonNames> logon_names() const override;

    enum class State { initial, negotiate_sent, complete, failed };
    State state() const { return state_; }
    // For tests: the key both sides derive; all zero before the context is complete.
    const Key& exported_session_key() const { return exported_key_; }

private:
    errors::Result<MechOutput> authenticate(View challenge_bytes);

    NtlmIdentity identity_;
    SecretText password_;
    std::string server_name_;
    Inputs inputs_;
    std::optional<LogonNames> sent_names_;
    State state_ = State::initial;
    Bytes negotiate_;
    Key exported_key_{};
    std::optional<Sealer> send_;
    std::optional<Sealer> recv_;
};

}  // namespace auth::ntlm
