#pragma once
// The ticket exchanges of a Kerberos client, without a network: the AS exchange from a
// password (first without pre-authentication, then with PA-ENC-TIMESTAMP on the key the KDC's
// ETYPE-INFO2 describes), then the TGS exchange for one service, following referrals across
// realms. Every KDC message leaves as a KdcRequest for the caller to carry, and the KDC's
// answer comes back through reply(). Before the first message to a realm whose KDC it does not
// know, the client asks where that KDC is (a KdcLookup, answered through located()).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "auth/kdc_request.hpp"
#include "messages.hpp"

namespace auth::krb {

// A ticket and what goes with it.
struct Credential {
    std::string client_realm;
    PrincipalName client;
    Ticket ticket;
    Key session_key;
};

// What the client asks of its caller next.
using KdcAsk = std::variant<KdcRequest, KdcLookup>;
// Microseconds since 1970 (UTC).
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_us();

struct TicketRequest {
    PrincipalName client;  // NT_PRINCIPAL, or NT_ENTERPRISE with the one part user@suffix
    std::string realm;
    Secret password;
    PrincipalName service;  // TERMSRV/<host>, its realm found through referrals
    bool canonicalize = false;
    // The KDCs known from the start, by realm (none: known to have no KDC). Others are asked.
    std::map<std::string, std::optional<KdcLocation>> kdcs;
    Clock clock = system_clock_us;
};

// Referrals followed before the service ticket is given up.
inline constexpr int MAX_REFERRALS = 5;

class TicketClient {
public:
    explicit TicketClient(TicketRequest request);

    // The first KDC request (the AS-REQ), or the lookup of the user's realm before it.
    errors::Result<KdcAsk> start();
    // The KDC's reply (4-byte big-endian length, then the message): the next request or
    // lookup, or none once the service ticket is in hand.
    errors::Result<std::optional<KdcAsk>> reply(View framed);
    // The answer to the last lookup: the request to that KDC. Fails ("Kerberos: no KDC found
    // for realm R") on none.
    errors::Result<KdcAsk> located(std::optional<KdcLocation> where);

    const Credential& service() const { return *service_; }
    // The code of the KRB-ERROR that ended the exchanges, if one did.
    std::optional<std::int32_t> error_code() const { return error_code_; }
    // The time on the KDC's clock, as far as a skew error told it.
    std::int64_t now_us() const { return request_.clock() + offset_us_; }

private:
    enum class State { start, as, tgs, done, failed };

    struct Pending {
        std::string realm;
        Bytes message;
    };

    errors::Result<std::optional<KdcAsk>> on_reply(View message);
    errors::Result<std::optional<KdcAsk>> on_as_error(const KrbError& e);
    errors::Result<std::optional<KdcAsk>> on_as_rep(View message);
    errors::Result<std::optional<KdcAsk>> on_tgs_error(const KrbError& e);
    errors::Result<std::optional<KdcAsk>> on_tgs_rep(View message);
    errors::Result<KdcAsk> as_request();
    errors::Result<KdcAsk> tgs_request();
    errors::Result<KdcAsk> send(const std::string& realm, Bytes message);
    errors::Result<void> choose_key(const std::vector<EtypeInfo2Entry>& info,
                                    std::optional<std::int32_t> only);
    errors::Error kdc_error(const KrbError& e, const char* what, bool service_named);

    TicketRequest request_;
    State state_ = State::start;
    std::string as_realm_;
    std::optional<Key> user_key_;
    bool preauth_ = false;
    bool skew_answered_ = false;
    bool force_tcp_ = false;
    int as_referrals_ = 0;
    std::uint32_t nonce_ = 0;
    std::int64_t offset_us_ = 0;
    std::optional<KdcRequest> last_;  // the request in flight, to be sent again over TCP
    std::optional<Pending> pending_;  // the message that waits for its realm's KDC
    std::optional<Credential> tgt_;
    std::string tgs_realm_;
    int referrals_ = 0;
    std::optional<Credential> service_;
    std::optional<std::int32_t> error_code_;
};

// An AP-REQ for `cred` with its authenticator: the checksum, a fresh subkey and the initial
// sequence number are the caller's. Usage 11 (AP-REQ) or 7 (PA-TGS-REQ).
errors::Result<Bytes> make_ap_req(const Credential& cred, std::uint32_t ap_options,
                                  std::int32_t usage, const Authenticator& a);

}  // namespace auth::krb
