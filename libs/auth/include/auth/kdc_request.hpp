#pragma once
// What the authentication library asks its caller to do for it with a KDC: find where a realm's
// KDC is (KdcLookup), or carry one KDC exchange (KdcRequest). The library frames
// the request bytes for the transport (over TCP they begin with the 4-byte big-endian length
// prefix); the reply it expects back always begins with a 4-byte big-endian length followed by
// the KDC's message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace auth {

enum class KdcTransport { tcp, udp, http, https };

struct KdcUrl {
    std::string scheme;                 // "tcp", "udp", "http", "https"
    std::optional<std::string> host;    // an IPv6 literal keeps its square brackets
    std::optional<std::uint16_t> port;  // only when the URL names one
    std::string path;                   // ignored by the carrier
};

struct KdcRequest {
    KdcTransport transport = KdcTransport::tcp;
    KdcUrl url;
    std::vector<std::uint8_t> data;
};

enum class KdcSource { environment, configuration, dns };

struct KdcLocation {
    KdcTransport transport = KdcTransport::tcp;
    KdcUrl url;
    KdcSource source = KdcSource::environment;
};

// Whether a realm is the user's own or one that a referral of the KDC leads to.
enum class RealmRole { users, referral };

// The question the library asks its caller before it can send to a realm's KDC: where that KDC
// is. Finding it reads the environment, the Kerberos configuration and DNS, all of which the
// caller does (auth/kdc_discovery.hpp holds the order); the answer, a location or none, goes
// back through kdc_located().
struct KdcLookup {
    std::string realm;
    RealmRole role = RealmRole::users;
};

}  // namespace auth
