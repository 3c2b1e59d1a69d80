#include "auth/kdc_discovery.hpp"

#include <algorithm>
#include <cctype>

#include "errors/try.hpp"
#include "log/log.hpp"

namespace auth {

namespace {

constexpr std::string_view LOG_TARGET = "torvanel_auth::kerberos";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "65535" and below, digits only, not 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return std::uint16_t(v);
}

struct Authority {
    std::string host;
    std::optional<std::uint16_t> port;
    std::string rest;  // from the first "/" after the authority on
};

// host[:port][/rest], the host possibly an IPv6 address in square brackets (kept with them).
errors::Result<Authority> split_authority(std::string_view text) {
    Authority a;
    std::size_t end_host;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return errors::fail("unclosed '[' in KDC address");
        end_host = close + 1;
    } else {
        end_host = std::min(text.find_first_of(":/"), text.size());
    }
    a.host = std::string(text.substr(0, end_host));
    std::string_view after = text.substr(end_host);
    const auto slash = after.find('/');
    if (slash != std::string_view::npos) {
        a.rest = std::string(after.substr(slash));
        after = after.substr(0, slash);
    }
    if (!after.empty()) {
        if (after.front() != ':') return errors::fail("invalid KDC address");
        auto port = parse_port(after.substr(1));
        if (!port) return errors::fail("invalid port in KDC URL");
        a.port = port;
    }
    return a;
}

}  // namespace

errors::Result<KdcLocation> parse_kdc_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return errors::fail("KDC URL has no scheme");
    const std::string scheme = lower(text.substr(0, sep));
    KdcLocation loc;
    loc.source = KdcSource::environment;
    if (scheme == "tcp") loc.transport = KdcTransport::tcp;
    else if (scheme == "udp") loc.transport = KdcTransport::udp;
    else if (scheme == "http") loc.transport = KdcTransport::http;
    else if (scheme == "https") loc.transport = KdcTransport::https;
    else return errors::fail("unsupported KDC URL scheme \"" + scheme + "\"");
    auto authority = TRY(split_authority(text.substr(sep + 3)));
    if (authority.host.empty()) return errors::fail("KDC URL has no host");
    loc.url.scheme = scheme;
    loc.url.host = std::move(authority.host);
    loc.url.port = authority.port;
    loc.url.path = std::move(authority.rest);
    return loc;
}

std::optional<KdcLocation> parse_configured_kdc(std::string_view entry) {
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
        entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
        entry.remove_suffix(1);
    if (entry.find("://") != std::string_view::npos) {
        auto loc = parse_kdc_url(entry);
        if (!loc || loc->transport == KdcTransport::tcp || loc->transport == KdcTransport::udp)
            return std::nullopt;
        loc->source = KdcSource::configuration;
        return *loc;
    }
    KdcLocation loc;
    loc.source = KdcSource::configuration;
    loc.transport = KdcTransport::tcp;
    const std::string prefix = lower(entry.substr(0, 4));
    if (prefix == "tcp/") {
        entry.remove_prefix(4);
    } else if (prefix == "udp/") {
        loc.transport = KdcTransport::udp;
        entry.remove_prefix(4);
    }
    auto authority = split_authority(entry);
    if (!authority || authority->host.empty() || !authority->rest.empty()) return std::nullopt;
    loc.url.scheme = loc.transport == KdcTransport::udp ? "udp" : "tcp";
    loc.url.host = std::move(authority->host);
    loc.url.port = authority->port;
    return loc;
}

namespace {

class DnsReader {
public:
    explicit DnsReader(std::span<const std::uint8_t> msg) : msg_(msg) {}
    std::size_t pos = 0;

    bool u16(std::uint16_t& v) {
        if (msg_.size() - pos < 2) return false;
        v = std::uint16_t((msg_[pos] << 8) | msg_[pos + 1]);
        pos += 2;
        return true;
    }
    bool skip(std::size_t n) {
        if (msg_.size() - pos < n) return false;
        pos += n;
        return true;
    }
    // A possibly compressed name starting at `at`; `end` receives the offset after the name
    // as it is written at `at`. Pointers must lead backwards, so a loop cannot form.
    bool name(std::size_t at, std::string& out, std::size_t& end) const {
        out.clear();
        bool jumped = false;
        std::size_t limit = at;
        for (int labels = 0; labels < 128; ++labels) {
            if (at >= msg_.size()) return false;
            const std::uint8_t len = msg_[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= msg_.size()) return false;
                const std::size_t target = std::size_t(len & 0x3F) << 8 | msg_[at + 1];
                if (!jumped) end = at + 2;
                if (target >= limit) return false;
                jumped = true;
                at = limit = target;
                continue;
            }
            if (len & 0xC0) return false;
            if (len == 0) {
                if (!jumped) end = at + 1;
                return true;
            }
            if (msg_.size() - at - 1 < len) return false;
            if (!out.empty()) out += '.';
            out.append(reinterpret_cast<const char*>(msg_.data() + at + 1), len);
            if (out.size() > 255) return false;
            at += 1 + len;
        }
        return false;
    }
    bool skip_name() {
        std::string ignored;
        std::size_t end = pos;
        if (!name(pos, ignored, end)) return false;
        pos = end;
        return true;
    }

private:
    std::span<const std::uint8_t> msg_;
};

constexpr std::uint16_t DNS_TYPE_SRV_RR = 33;
constexpr std::uint16_t DNS_CLASS_IN = 1;

}  // namespace

void order_srv_records(std::vector<SrvRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.weight > b.weight;
    });
}

errors::Result<std::vector<SrvRecord>> parse_srv_response(std::span<const std::uint8_t> response) {
    const auto bad = [] { return errors::fail("malformed DNS response"); };
    DnsReader r(response);
    std::uint16_t id, flags, qd, an, ns, ar;
    if (!r.u16(id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
        return bad();
    for (unsigned i = 0; i < qd; ++i) {
        if (!r.skip_name() || !r.skip(4)) return bad();
    }
    std::vector<SrvRecord> out;
    for (unsigned i = 0; i < an; ++i) {
        std::uint16_t type, klass, rdlength;
        if (!r.skip_name() || !r.u16(type) || !r.u16(klass) || !r.skip(4) || !r.u16(rdlength))
            return bad();
        const std::size_t rdata = r.pos;
        if (!r.skip(rdlength)) return bad();
        if (type != DNS_TYPE_SRV_RR || klass != DNS_CLASS_IN) continue;
        DnsReader f(response);
        f.pos = rdata;
        SrvRecord rec;
        std::size_t end = 0;
        if (rdlength < 7 || !f.u16(rec.priority) || !f.u16(rec.weight) || !f.u16(rec.port) ||
            !f.name(f.pos, rec.target, end) || end > rdata + rdlength)
            return bad();
        if (rec.target.empty()) continue;  // "." : no such service
        out.push_back(std::move(rec));
    }
    order_srv_records(out);
    return out;
}

namespace {

std::optional<KdcLocation> from_environment(const KdcSources& sources) {
    if (!sources.kdc_url) return std::nullopt;
    const auto& value = *sources.kdc_url;
    if (value && value->empty()) return std::nullopt;
    errors::Result<KdcLocation> loc = value ? parse_kdc_url(*value) : tv::unexpected(value.error());
    if (!loc) {
        logging::event(logging::Level::warn, LOG_TARGET, "ignoring the KDC URL of the environment",
                       {{"variable", KDC_URL_ENV}, {"error", loc.error()}});
        return std::nullopt;
    }
    return *loc;
}

std::optional<KdcLocation> from_dns(const std::string& realm, const KdcSources& sources) {
    if (realm.empty() || !sources.query_srv) return std::nullopt;
    for (auto [label, transport] : {std::pair{"_kerberos._tcp.", KdcTransport::tcp},
                                    std::pair{"_kerberos._udp.", KdcTransport::udp}}) {
        auto records = sources.query_srv(label + realm);
        if (records.empty()) continue;
        KdcLocation loc;
        loc.source = KdcSource::dns;
        loc.transport = transport;
        loc.url.scheme = transport == KdcTransport::tcp ? "tcp" : "udp";
        const auto& first = records.front();
        // An IPv6 address as target (unusual, but possible) is bracketed like any KDC host.
        loc.url.host = first.target.find(':') != std::string::npos ? "[" + first.target + "]"
                                                                   : first.target;
        loc.url.port = first.port;
        return loc;
    }
    return std::nullopt;
}

// The realm's first usable kdc entry of the Kerberos configuration.
std::optional<KdcLocation> from_configuration(const std::string& realm, const KdcSources& sources) {
    auto it = sources.configured_kdcs.find(realm);
    if (it == sources.configured_kdcs.end()) return std::nullopt;
    for (const auto& entry : it->second)
        if (auto found = parse_configured_kdc(entry)) return found;
    return std::nullopt;
}

}  // namespace

// The first source that names a KDC: the environment, the configuration, then DNS. The
// environment names the KDC of the user's realm; another realm (one a referral leads to) asks
// it only when neither the configuration nor DNS knows that realm, since a lone KDC URL is
// then the one KDC there is.
std::optional<KdcLocation> discover_kdc(std::string_view realm_view, RealmRole role,
                                        const KdcSources& sources) {
    const std::string realm(realm_view);
    std::optional<KdcLocation> found;
    if (role == RealmRole::users) found = from_environment(sources);
    if (!found) found = from_configuration(realm, sources);
    if (!found) found = from_dns(realm, sources);
    if (!found && role == RealmRole::referral) found = from_environment(sources);
    if (found) {
        logging::event(logging::Level::debug, LOG_TARGET, "KDC found",
                       {{"realm", realm},
                        {"source", found->source == KdcSource::environment     ? "environment"
                                   : found->source == KdcSource::configuration ? "configuration"
                                                                               : "dns"},
                        {"host", found->url.host.value_or("")}});
    }
    return found;
}

}  // namespace auth
