#pragma once
// The part of the Kerberos configuration file (krb5.conf) that the library uses: the "kdc"
// entries of each realm and the default realm, by a small parser of its own, so that the
// library needs no Kerberos library. The parser takes the text; which files there are (those
// KRB5_CONFIG names, else /etc/krb5.conf, none on Windows) and what their include and
// includedir directives lead to is read by the caller.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth::krb {

struct KerberosConfig {
    std::map<std::string, std::vector<std::string>> kdcs;  // realm -> kdc values, in order
    std::optional<std::string> default_realm;
};

// Adds what `text` says to `config`. `include` is called for each include or includedir
// directive with the path and whether it names a directory. Lines that do not parse are
// passed over, as the Kerberos libraries themselves do with unknown relations.
// `depth` is the caller's count of the includes that led to `text`, handed back to `include`.
using IncludeHandler =
    std::function<void(const std::string& path, bool directory, KerberosConfig& config, int depth)>;
void parse_kerberos_config(std::string_view text, KerberosConfig& config,
                           const IncludeHandler& include = {}, int depth = 0);

}  // namespace auth::krb
