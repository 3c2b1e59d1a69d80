#pragma once
// Where the KDC of a realm is, found by the library's own means, in this order:
//   1. the environment variable TORVANEL_KDC_URL: tcp://host[:port], udp://host[:port], or an
//      http:// or https:// URL (carried as an HTTP or HTTPS request, which the worker refuses);
//   2. the "kdc" entries of the realm in the system's Kerberos configuration;
//   3. the DNS SRV records _kerberos._tcp.<realm>, then _kerberos._udp.<realm>.
// TORVANEL_KDC_URL names the KDC of the user's realm. A realm that a referral leads to is
// looked up in the configuration and DNS first, and reaches the URL only when neither knows it.
// The first source that names a KDC wins; only its first KDC is used, since a failed KDC
// exchange ends the authentication and no second KDC is ever tried.
//
// A configuration entry without a transport prefix ("host", "host:port") is reached over TCP:
// UDP is used only where it is asked for ("udp/host", udp://, an _udp-only SRV record). A KDC
// that answers a UDP request with "response too big" is asked again over TCP.
//
// The order and the parsing are here; the reading is the caller's. The library never reads the
// environment, a file or DNS itself: the caller gathers the sources (KdcSources) when the
// library raises a KdcLookup, and answers it with discover_kdc's result.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/kdc_request.hpp"
#include "errors/error.hpp"

namespace auth {

inline constexpr std::string_view KDC_URL_ENV = "TORVANEL_KDC_URL";

// The value of TORVANEL_KDC_URL. Fails ("unsupported KDC URL scheme", "KDC URL has no host",
// "invalid port in KDC URL") on anything else.
errors::Result<KdcLocation> parse_kdc_url(std::string_view text);

// One "kdc" value of a realm in the Kerberos configuration: [tcp/|udp/]host[:port], with an
// IPv6 address in square brackets, or an http(s):// URL. None when it names no host.
std::optional<KdcLocation> parse_configured_kdc(std::string_view entry);

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;  // without the trailing dot
};

// The SRV records in the answer section of a DNS response, ordered by priority and then by
// descending weight. A target of "." (the service is not offered) is left out. Fails on a
// response that does not parse.
errors::Result<std::vector<SrvRecord>> parse_srv_response(std::span<const std::uint8_t> response);
// The same order for records that came some other way (the Windows resolver's list).
void order_srv_records(std::vector<SrvRecord>& records);

// What the caller read for one lookup. `query_srv` may block (it asks DNS): discover_kdc runs
// it at most twice, so the caller runs discover_kdc where blocking does no harm.
struct KdcSources {
    // The value of TORVANEL_KDC_URL: none when the variable is not set, an error when it could
    // not be read as text (not valid Unicode).
    std::optional<errors::Result<std::string>> kdc_url;
    // The "kdc" values of each realm in the Kerberos configuration, in order.
    std::map<std::string, std::vector<std::string>> configured_kdcs;
    // The SRV records of a DNS name, ordered as parse_srv_response orders them; none when the
    // lookup fails or finds nothing. Unset: no DNS.
    std::function<std::vector<SrvRecord>(const std::string& name)> query_srv;
};

// The KDC of `realm` from `sources`, or none, in the order `role` gives. A KDC URL that does
// not parse is passed over with a warning.
std::optional<KdcLocation> discover_kdc(std::string_view realm, RealmRole role,
                                        const KdcSources& sources);

}  // namespace auth
