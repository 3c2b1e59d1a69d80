// The system's side of KDC discovery: the environment, the Kerberos configuration files and
// the resolver, all read on the blocking executor.

#include "rdp/io/kdc_locator.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <windns.h>
#else
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/env.hpp"

namespace rdp::io {

namespace {

namespace krb = auth::krb;

// Include chains deeper than this are a loop or a mistake.
constexpr int MAX_INCLUDE_DEPTH = 8;
// A configuration file is small; anything larger is not one.
constexpr std::uintmax_t MAX_FILE_SIZE = 1 << 20;

void read_config_file(const std::filesystem::path& path, krb::KerberosConfig& config, int depth);

void include_path(const std::string& path, bool directory, krb::KerberosConfig& config, int depth) {
    if (depth >= MAX_INCLUDE_DEPTH) return;
    if (!directory) {
        read_config_file(path, config, depth + 1);
        return;
    }
    // As the Kerberos libraries do: the directory's files whose names are made of letters,
    // digits, "-" and "_" only, or end in ".conf", in name order.
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
        const bool conf = name.size() > 5 && name.ends_with(".conf");
        if (plain || conf) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) read_config_file(f, config, depth + 1);
}

void read_config_file(const std::filesystem::path& path, krb::KerberosConfig& config, int depth) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) ||
        std::filesystem::file_size(path, ec) > MAX_FILE_SIZE)
        return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    krb::parse_kerberos_config(text.str(), config, include_path, depth);
}

// The SRV records of `name`; none when the lookup fails or finds nothing.
std::vector<auth::SrvRecord> query_srv(const std::string& name) {
#ifdef _WIN32
    // The ANSI records whatever UNICODE says, so that the target is a narrow text.
    std::vector<auth::SrvRecord> out;
    PDNS_RECORDA records = nullptr;
    if (DnsQuery_A(name.c_str(), DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr,
                   reinterpret_cast<PDNS_RECORD*>(&records), nullptr) != 0)
        return out;
    for (PDNS_RECORDA r = records; r; r = r->pNext) {
        if (r->wType != DNS_TYPE_SRV || r->Flags.S.Section != DnsSectionAnswer) continue;
        auth::SrvRecord rec{r->Data.SRV.wPriority, r->Data.SRV.wWeight, r->Data.SRV.wPort,
                            r->Data.SRV.pNameTarget ? r->Data.SRV.pNameTarget : ""};
        while (!rec.target.empty() && rec.target.back() == '.') rec.target.pop_back();
        if (!rec.target.empty()) out.push_back(std::move(rec));
    }
    DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(records), DnsFreeRecordList);
    auth::order_srv_records(out);
    return out;
#else
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return {};
    // A realm without SRV records must not hold the logon for long.
    state.retrans = 2;
    state.retry = 1;
    std::vector<std::uint8_t> answer(8192);
    const int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                             int(answer.size()));
    res_nclose(&state);
    if (n <= 0) return {};
    answer.resize(std::min<std::size_t>(std::size_t(n), answer.size()));
    auto records = auth::parse_srv_response(answer);
    return records ? std::move(*records) : std::vector<auth::SrvRecord>{};
#endif
}

}  // namespace

krb::KerberosConfig read_kerberos_config() {
    krb::KerberosConfig config;
#ifndef _WIN32
    const char* env = std::getenv("KRB5_CONFIG");
    const std::string list = env && *env ? env : "/etc/krb5.conf";
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto colon = list.find(':', start);
        const std::string path = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                               : colon - start);
        if (!path.empty()) read_config_file(path, config, 0);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
#endif
    return config;
}

auth::KdcSources system_kdc_sources() {
    auth::KdcSources sources;
    auto url = platform::env_text(auth::KDC_URL_ENV);
    if (url) sources.kdc_url = std::move(*url);
    else if (url.error() == platform::EnvFailure::not_unicode)
        sources.kdc_url = tv::unexpected(errors::Error("not valid Unicode"));
    sources.configured_kdcs = read_kerberos_config().kdcs;
    sources.query_srv = query_srv;
    return sources;
}

SystemKdcLocator::SystemKdcLocator(boost::asio::any_io_executor blocking)
    : blocking_(std::move(blocking)) {}

boost::asio::awaitable<std::optional<auth::KdcLocation>> SystemKdcLocator::locate(
    const auth::KdcLookup& lookup) {
    // The coroutine on the blocking executor owns its copy of the lookup.
    auto on_pool =
        [](auth::KdcLookup l) -> boost::asio::awaitable<std::optional<auth::KdcLocation>> {
        co_return auth::discover_kdc(l.realm, l.role, system_kdc_sources());
    };
    co_return co_await boost::asio::co_spawn(blocking_, on_pool(lookup),
                                             boost::asio::use_awaitable);
}

}  // namespace rdp::io
