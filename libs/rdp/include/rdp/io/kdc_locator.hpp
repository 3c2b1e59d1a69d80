#pragma once
// Where the KDC of a realm is, for the authentication library, which asks (a KdcLookup) and
// never looks itself. The system locator reads what the library's order needs: the environment
// (TORVANEL_KDC_URL), the Kerberos configuration files, and DNS SRV records; the order is the
// library's (auth::discover_kdc).

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/kdc_discovery.hpp"
#include "auth/kerberos_config.hpp"

namespace rdp::io {

class KdcLocator {
public:
    virtual ~KdcLocator() = default;
    // The KDC of the lookup's realm, or none where none is found. Never fails: a source that
    // cannot be read names no KDC.
    virtual boost::asio::awaitable<std::optional<auth::KdcLocation>> locate(
        const auth::KdcLookup& lookup) = 0;
};

// The sources of this system, read afresh for every lookup (environment, configuration and DNS
// may change while the process runs). Blocking: DNS waits for the resolver.
auth::KdcSources system_kdc_sources();

// The Kerberos configuration files: those KRB5_CONFIG names (a colon-separated list), else
// /etc/krb5.conf, with their include and includedir directives; empty when there are none and
// on Windows, which has no such file. Blocking: reads files.
auth::krb::KerberosConfig read_kerberos_config();

class SystemKdcLocator final : public KdcLocator {
public:
    // `blocking` runs each lookup, so that the caller's thread never waits for files or DNS.
    explicit SystemKdcLocator(boost::asio::any_io_executor blocking);

    boost::asio::awaitable<std::optional<auth::KdcLocation>> locate(
        const auth::KdcLookup& lookup) override;

private:
    boost::asio::any_io_executor blocking_;
};

}  // namespace rdp::io
