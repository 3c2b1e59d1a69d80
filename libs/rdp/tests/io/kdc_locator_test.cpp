// The system's side of KDC discovery: the Kerberos configuration files with their includes,
// and the locator that reads the environment and the configuration off the caller's thread.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rdp/io/kdc_locator.hpp"

namespace {

TEST(KdcLocator, FilesOfKrb5ConfigWithIncludes) {
    char tmpl[] = "/tmp/tv-krbconf-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    std::filesystem::create_directory(dir / "conf.d");
    auto write = [](const std::filesystem::path& p, const std::string& s) {
        std::ofstream(p) << s;
    };
    write(dir / "first.conf", "include " + (dir / "included").string() + "\n" + "includedir " +
                                  (dir / "conf.d").string() + "\n" +
                                  "[realms]\nA = {\n kdc = a1\n}\n");
    write(dir / "included", "[realms]\nA = {\n kdc = a0\n}\n");
    write(dir / "conf.d" / "b.conf", "[realms]\nB = {\n kdc = b1\n}\n");
    write(dir / "conf.d" / "skipped~", "[realms]\nB = {\n kdc = never\n}\n");
    write(dir / "second.conf",
          "[libdefaults]\n default_realm = A\n[realms]\nA = {\n kdc = a2\n}\n");
    // A file that includes itself ends at the depth bound instead of looping.
    write(dir / "loop.conf", "include " + (dir / "loop.conf").string() + "\n");
    const std::string list = (dir / "first.conf").string() + ":" + (dir / "missing.conf").string() +
                             ":" + (dir / "second.conf").string() + ":" +
                             (dir / "loop.conf").string();
    setenv("KRB5_CONFIG", list.c_str(), 1);
    const auth::krb::KerberosConfig c = rdp::io::read_kerberos_config();
    unsetenv("KRB5_CONFIG");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(c.kdcs.at("A"), (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_EQ(c.kdcs.at("B"), std::vector<std::string>{"b1"});
    EXPECT_EQ(c.default_realm, "A");
}

// Through the locator as the worker uses it: the environment's URL for the user's realm, the
// configuration for a realm a referral leads to.
TEST(KdcLocator, SystemLocatorReadsTheEnvironmentAndTheConfiguration) {
    char tmpl[] = "/tmp/tv-krbconf-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    std::ofstream(dir / "krb5.conf") << "[realms]\nA.TEST = {\n kdc = udp/kdc.a.test:750\n}\n";
    setenv("KRB5_CONFIG", (dir / "krb5.conf").c_str(), 1);
    setenv("TORVANEL_KDC_URL", "tcp://kdc.env.test:88", 1);
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    rdp::io::SystemKdcLocator locator(pool.get_executor());
    auto locate = [&](auth::KdcLookup lookup) {
        auto f = boost::asio::co_spawn(io, locator.locate(lookup), boost::asio::use_future);
        io.run();
        io.restart();
        return f.get();
    };
    auto users = locate({"A.TEST", auth::RealmRole::users});
    auto referral = locate({"A.TEST", auth::RealmRole::referral});
    unsetenv("TORVANEL_KDC_URL");
    auto without_url = locate({"A.TEST", auth::RealmRole::users});
    unsetenv("KRB5_CONFIG");
    std::filesystem::remove_all(dir);
    pool.join();
    ASSERT_TRUE(users && referral && without_url);
    EXPECT_EQ(users->source, auth::KdcSource::environment);
    EXPECT_EQ(users->url.host, "kdc.env.test");
    EXPECT_EQ(referral->source, auth::KdcSource::configuration);
    EXPECT_EQ(referral->url.host, "kdc.a.test");
    EXPECT_EQ(without_url->source, auth::KdcSource::configuration);
}

}  // namespace
