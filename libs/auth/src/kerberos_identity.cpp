// Who the user is to Kerberos: plain text rules, needed with and without the Kerberos library.

#include <cctype>
#include <string>
#include <string_view>

#include "auth/kerberos.hpp"

namespace auth {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<KerberosIdentity> kerberos_identity(const Credentials& credentials) {
    const std::string& user = credentials.user;
    KerberosIdentity id;
    if (!credentials.domain.empty()) {
        id.realm = upper(credentials.domain);
        if (user.find('@') != std::string::npos) {
            id.name = user;
            id.enterprise = true;
        } else if (auto bs = user.find('\\'); bs != std::string::npos) {
            id.name = user.substr(bs + 1);
        } else {
            id.name = user;
        }
    } else if (auto bs = user.find('\\'); bs != std::string::npos) {
        id.realm = upper(user.substr(0, bs));
        id.name = user.substr(bs + 1);
    } else if (auto at = user.rfind('@'); at != std::string::npos) {
        id.name = user.substr(0, at);
        id.realm = upper(user.substr(at + 1));
    }
    if (id.name.empty() || id.realm.empty()) return std::nullopt;
    return id;
}

}  // namespace auth
