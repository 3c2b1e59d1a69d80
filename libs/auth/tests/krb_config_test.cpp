// The Kerberos configuration as far as the library reads it: the realms' kdc entries and the
// default realm, and the include directives handed to the caller.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/kerberos_config.hpp"

namespace {

using auth::krb::KerberosConfig;

TEST(KrbConfig, RealmsAndDefaultRealm) {
    const char* text = R"(# a comment
[libdefaults]
    default_realm = TORVANEL.TEST
    dns_lookup_kdc = false
; another comment
[realms]
    TORVANEL.TEST = {
        kdc = 127.0.0.1:88
        admin_server = admin.torvanel.test
        kdc = "udp/kdc2.torvanel.test:750"
        auth_to_local_names = {
            kdc = not.a.kdc
        }
        kdc = [::1]:88
    }
    OTHER.TEST = {
        kdc=tcp/other.test
    }
[domain_realm]
    kdc = not.a.kdc.either
    .other.test = OTHER.TEST
)";
    KerberosConfig c;
    auth::krb::parse_kerberos_config(text, c);
    EXPECT_EQ(c.default_realm, "TORVANEL.TEST");
    ASSERT_EQ(c.kdcs.size(), 2u);
    EXPECT_EQ(c.kdcs["TORVANEL.TEST"],
              (std::vector<std::string>{"127.0.0.1:88", "udp/kdc2.torvanel.test:750", "[::1]:88"}));
    EXPECT_EQ(c.kdcs["OTHER.TEST"], std::vector<std::string>{"tcp/other.test"});
}

TEST(KrbConfig, BrokenTextIsPassedOver) {
    for (const char* text : {"[realms\nX = {\nkdc = a\n}", "[realms]\nX = {\nkdc = a\n",
                             "[realms]\n}\n}\nkdc = b\nX = {\nkdc\n=\nkdc = c\n}", "\0\xff{=}["}) {
        KerberosConfig c;
        auth::krb::parse_kerberos_config(text, c);
        for (const auto& [realm, kdcs] : c.kdcs)
            for (const auto& k : kdcs) EXPECT_FALSE(k.empty()) << realm;
    }
}

// The parser reads no file: each directive outside a group goes to the caller, with the depth
// the caller handed in.
TEST(KrbConfig, IncludesGoToTheCaller) {
    struct Seen {
        std::string path;
        bool directory;
        int depth;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    KerberosConfig c;
    auth::krb::parse_kerberos_config(
        "include /etc/a.conf\nincludedir /etc/krb5.d\n[realms]\nA = {\n include /not/one\n"
        " kdc = a1\n}\ninclude  /etc/b.conf \ninclude\n",
        c,
        [&](const std::string& path, bool directory, KerberosConfig& into, int depth) {
            seen.push_back({path, directory, depth});
            into.kdcs["B"].push_back("from " + path);
        },
        3);
    EXPECT_EQ(seen,
              (std::vector<Seen>{
                  {"/etc/a.conf", false, 3}, {"/etc/krb5.d", true, 3}, {"/etc/b.conf", false, 3}}));
    EXPECT_EQ(c.kdcs.at("A"), std::vector<std::string>{"a1"});
    EXPECT_EQ(c.kdcs.at("B").size(), 3u) << "what an include adds lands in the same config";
}

}  // namespace
