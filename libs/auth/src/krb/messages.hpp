#pragma once
// The Kerberos messages the client makes and reads (RFC 4120 section 5, with MS-KILE's
// enterprise names): KDC requests and replies, KRB-ERROR with its METHOD-DATA and
// ETYPE-INFO2, the encrypted timestamp, AP-REQ with its authenticator, and AP-REP.
// Every reader is bounded by the element it reads and refuses a message that is cut short.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto.hpp"

namespace auth::krb {

// Name types.
inline constexpr std::int32_t NT_PRINCIPAL = 1;
inline constexpr std::int32_t NT_SRV_INST = 2;
inline constexpr std::int32_t NT_SRV_HST = 3;
inline constexpr std::int32_t NT_ENTERPRISE = 10;

// Message types.
inline constexpr std::int32_t KRB_AS_REQ = 10;
inline constexpr std::int32_t KRB_AS_REP = 11;
inline constexpr std::int32_t KRB_TGS_REQ = 12;
inline constexpr std::int32_t KRB_TGS_REP = 13;
inline constexpr std::int32_t KRB_AP_REQ = 14;
inline constexpr std::int32_t KRB_AP_REP = 15;
inline constexpr std::int32_t KRB_ERROR = 30;

// Pre-authentication data types.
inline constexpr std::int32_t PA_TGS_REQ = 1;
inline constexpr std::int32_t PA_ENC_TIMESTAMP = 2;
inline constexpr std::int32_t PA_ETYPE_INFO2 = 19;

// Key usage numbers (RFC 4120 section 7.5.1).
inline constexpr std::int32_t USAGE_PA_ENC_TIMESTAMP = 1;
inline constexpr std::int32_t USAGE_AS_REP_PART = 3;
inline constexpr std::int32_t USAGE_TGS_REQ_CKSUM = 6;
inline constexpr std::int32_t USAGE_TGS_REQ_AUTH = 7;
inline constexpr std::int32_t USAGE_TGS_REP_PART = 8;
inline constexpr std::int32_t USAGE_AP_REQ_AUTH = 11;
inline constexpr std::int32_t USAGE_AP_REP_PART = 12;

// KDCOptions and APOptions bits, as 32-bit words with bit 0 the most significant.
inline constexpr std::uint32_t KDC_OPTION_CANONICALIZE = 0x00010000u;
inline constexpr std::uint32_t AP_OPTION_MUTUAL_REQUIRED = 0x20000000u;

struct PrincipalName {
    std::int32_t type = NT_PRINCIPAL;
    std::vector<std::string> parts;
    // The components joined by "/", as principals are written.
    std::string text() const;
    bool operator==(const PrincipalName&) const = default;
};

struct EncryptedData {
    std::int32_t etype = 0;
    std::optional<std::uint32_t> kvno;
    Bytes cipher;
};

struct PaData {
    std::int32_t type = 0;
    Bytes value;
};

struct Ticket {
    std::string realm;
    PrincipalName sname;
    EncryptedData enc_part;
    Bytes der;  // the whole ticket, to be sent on unchanged
};

struct Checksum {
    std::int32_t type = 0;
    Bytes value;
};

// Seconds since 1970 (UTC) in and out of KerberosTime ("YYYYMMDDHHMMSSZ").
std::string kerberos_time(std::int64_t seconds);
errors::Result<std::int64_t> parse_kerberos_time(std::string_view text);

struct KdcReqBody {
    std::uint32_t options = 0;
    std::optional<PrincipalName> cname;
    std::string realm;
    PrincipalName sname;
    std::int64_t till = 0;
    std::uint32_t nonce = 0;
    std::vector<std::int32_t> etypes;
};
Bytes encode_kdc_req_body(const KdcReqBody& body);
// AS-REQ or TGS-REQ around an encoded body.
Bytes encode_kdc_req(std::int32_t msg_type, const std::vector<PaData>& padata, View body_der);

struct KdcRep {
    std::int32_t msg_type = 0;
    std::vector<PaData> padata;
    std::string crealm;
    PrincipalName cname;
    Ticket ticket;
    EncryptedData enc_part;
};
// An AS-REP or TGS-REP.
errors::Result<KdcRep> decode_kdc_rep(View message);

struct EncKdcRepPart {
    Key key;
    std::uint32_t nonce = 0;
    std::int64_t endtime = 0;
    std::string srealm;
    PrincipalName sname;
};
// EncASRepPart or EncTGSRepPart (some KDCs send the latter in an AS-REP).
errors::Result<EncKdcRepPart> decode_enc_kdc_rep_part(View plain);

struct KrbError {
    std::int32_t code = 0;
    std::int64_t stime = 0;
    std::int32_t susec = 0;
    std::optional<std::string> crealm;
    std::string realm;
    PrincipalName sname;
    std::optional<std::string> e_text;
    std::optional<Bytes> e_data;
};
errors::Result<KrbError> decode_krb_error(View message);

// METHOD-DATA (the e-data of KDC_ERR_PREAUTH_REQUIRED) and ETYPE-INFO2.
errors::Result<std::vector<PaData>> decode_method_data(View der);
struct EtypeInfo2Entry {
    std::int32_t etype = 0;
    std::optional<std::string> salt;
    std::optional<Bytes> s2kparams;
};
errors::Result<std::vector<EtypeInfo2Entry>> decode_etype_info2(View der);

// PA-ENC-TS-ENC, the plaintext of PA-ENC-TIMESTAMP.
Bytes encode_pa_enc_ts_enc(std::int64_t seconds, std::int32_t usec);
Bytes encode_encrypted_data(const EncryptedData& data);

struct Authenticator {
    std::string crealm;
    PrincipalName cname;
    std::optional<Checksum> cksum;
    std::int32_t cusec = 0;
    std::int64_t ctime = 0;
    const Key* subkey = nullptr;
    std::optional<std::uint32_t> seq_number;
};
Bytes encode_authenticator(const Authenticator& a);
Bytes encode_ap_req(std::uint32_t ap_options, View ticket_der, const EncryptedData& authenticator);

// The encrypted part of an AP-REP.
errors::Result<EncryptedData> decode_ap_rep(View message);
struct EncApRepPart {
    std::int64_t ctime = 0;
    std::int32_t cusec = 0;
    std::optional<Key> subkey;
    std::optional<std::uint32_t> seq_number;
};
errors::Result<EncApRepPart> decode_enc_ap_rep_part(View plain);

// The name of a KDC_ERR_*, KRB_AP_ERR_* or KRB_ERR_* code and its meaning, for error texts.
std::string error_code_text(std::int32_t code);
// A peer's text kept to printable ASCII and 200 characters before it reaches a log or an error.
std::string printable(std::string_view text);
// That text for an error, with the e-text the peer sent (kept to printable ASCII and bounded).
std::string error_text(const KrbError& e);

}  // namespace auth::krb
