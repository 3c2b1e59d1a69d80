#include "auth/kerberos_config.hpp"

#include <cctype>

namespace auth::krb {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) {
                const char n = v[++i];
                out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else {
                out += v[i];
            }
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

void parse_kerberos_config(std::string_view text, KerberosConfig& config,
                           const IncludeHandler& include, int depth) {
    std::string section;
    // The names of the open "tag = {" groups, outermost first.
    std::vector<std::string> groups;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (groups.empty() && (line.starts_with("include ") || line.starts_with("includedir "))) {
            const bool dir = line.starts_with("includedir ");
            const std::string path(trim(line.substr(dir ? 11 : 8)));
            if (include && !path.empty()) include(path, dir, config, depth);
            continue;
        }
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos) continue;
            section = std::string(trim(line.substr(1, close - 1)));
            groups.clear();
            continue;
        }
        if (line.front() == '}') {
            if (!groups.empty()) groups.pop_back();
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string tag(trim(line.substr(0, eq)));
        std::string_view value = trim(line.substr(eq + 1));
        if (value.starts_with('{')) {
            groups.push_back(tag);
            continue;
        }
        if (section == "realms" && groups.size() == 1 && tag == "kdc") {
            const std::string v = unquote(value);
            if (!v.empty()) config.kdcs[groups.front()].push_back(v);
        } else if (section == "libdefaults" && groups.empty() && tag == "default_realm" &&
                   !config.default_realm) {
            config.default_realm = unquote(value);
        }
    }
}

}  // namespace auth::krb
