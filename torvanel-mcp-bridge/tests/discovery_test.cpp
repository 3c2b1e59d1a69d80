#include "discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <optional>

#include "data_folder.hpp"
#include "errors/testing/matchers.hpp"

namespace {

namespace fs = std::filesystem;
using bridge::load_host;
using bridge::parse_port;
using errors::testing::Failed;
using errors::testing::FailedWith;
using errors::testing::Succeeded;
using errors::testing::SucceededWith;

struct PortCase {
    std::string text;
    std::optional<std::uint16_t> port;
    std::string error;
};

TEST(ParsePort, AcceptsAndRejectsLikeAnUnsignedSixteenBitParse) {
    const PortCase cases[] = {
        {"8080", 8080, ""},
        {"+8080", 8080, ""},
        {"008080", 8080, ""},
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"000000000000065535", 65535, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"65536", std::nullopt, "number too large to fit in target type"},
        {"99999", std::nullopt, "number too large to fit in target type"},
        // The first offending character decides.
        {"655360x", std::nullopt, "number too large to fit in target type"},
        {"6553x0", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"++80", std::nullopt, "invalid digit found in string"},
        {"80 81", std::nullopt, "invalid digit found in string"},
        {"\xEF\xBB\xBF"
         "80",
         std::nullopt, "invalid digit found in string"},
        {"\xEF\xBC\x98\xEF\xBC\x90", std::nullopt, "invalid digit found in string"},  // full-width
        {"\xD9\xA8\xD9\xA0", std::nullopt, "invalid digit found in string"},  // Arabic-Indic
    };
    for (const auto& c : cases) {
        auto r = parse_port(c.text);
        if (c.port) EXPECT_THAT(r, SucceededWith(*c.port)) << c.text;
        else EXPECT_THAT(r, FailedWith(c.error)) << c.text;
    }
}

#ifndef _WIN32
// The stand-in folder of other systems. (The Windows build has its own tests of the roaming
// folder.)
// Points XDG_CONFIG_HOME at a fresh folder for one test and puts everything back afterwards.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bridge-discovery-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        save("XDG_CONFIG_HOME");
        save("HOME");
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        auto rt = bridge::Runtime::build();
        ASSERT_THAT(rt, Succeeded());
        runtime_ = std::move(*rt);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        fs::permissions(root_ / "Torvanel", fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    void put(const std::string& name, const std::string& contents) {
        fs::create_directories(root_ / "Torvanel");
        std::ofstream(root_ / "Torvanel" / name, std::ios::binary) << contents;
    }
    std::string load_error() {
        auto r = load_host(*runtime_);
        EXPECT_THAT(r, Failed());
        return r ? std::string() : r.error().one_line();
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::unique_ptr<bridge::Runtime> runtime_;
};

TEST_F(DataFolder, LoadsTrimmedPortAndToken) {
    put("mcp-port", "  +08080\r\n");
    put("mcp-token", "\xC2\xA0 secret with inner  spaces\t\r\n");
    auto r = load_host(*runtime_);
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->port, 8080);
    EXPECT_EQ(r->token, "secret with inner  spaces");
}

TEST_F(DataFolder, EmptyTokenIsAccepted) {
    put("mcp-port", "0");
    put("mcp-token", " \n");
    auto r = load_host(*runtime_);
    ASSERT_THAT(r, Succeeded());
    EXPECT_EQ(r->port, 0);
    EXPECT_EQ(r->token, "");
}

TEST_F(DataFolder, MissingFilesAndFolderNameThePortFileFirst) {
    EXPECT_EQ(load_error(),
              "mcp-port file not found — is Torvanel running?: No such file or directory (os "
              "error 2)");
    fs::create_directories(root_ / "Torvanel");
    EXPECT_EQ(load_error(),
              "mcp-port file not found — is Torvanel running?: No such file or directory (os "
              "error 2)");
    put("mcp-port", "80");
    EXPECT_EQ(load_error(),
              "mcp-token file not found — is Torvanel running?: No such file or directory (os "
              "error 2)");
}

TEST_F(DataFolder, BothFilesAreReadBeforeThePortIsJudged) {
    put("mcp-port", "eighty");
    EXPECT_EQ(load_error(),
              "mcp-token file not found — is Torvanel running?: No such file or directory (os "
              "error 2)");
    put("mcp-token", "t");
    EXPECT_EQ(load_error(), "mcp-port contains invalid port number: invalid digit found in string");
    put("mcp-port", " \r\n");
    EXPECT_EQ(load_error(),
              "mcp-port contains invalid port number: cannot parse integer from empty string");
}

TEST_F(DataFolder, InvalidUtf8InEitherFile) {
    put("mcp-port", "80\xFF");
    put("mcp-token", "t");
    EXPECT_EQ(load_error(),
              "mcp-port file not found — is Torvanel running?: stream did not contain valid UTF-8");
    put("mcp-port", "80");
    put("mcp-token", "\xC3");
    EXPECT_EQ(load_error(),
              "mcp-token file not found — is Torvanel running?: stream did not contain valid "
              "UTF-8");
}

TEST_F(DataFolder, UnreadableFileGivesTheSystemError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    put("mcp-port", "80");
    put("mcp-token", "t");
    fs::permissions(root_ / "Torvanel" / "mcp-port", fs::perms::none);
    EXPECT_EQ(load_error(),
              "mcp-port file not found — is Torvanel running?: Permission denied (os error 13)");
}

TEST_F(DataFolder, AFolderInPlaceOfTheFile) {
    fs::create_directories(root_ / "Torvanel" / "mcp-port");
    EXPECT_EQ(load_error(),
              "mcp-port file not found — is Torvanel running?: Is a directory (os error 21)");
}

TEST_F(DataFolder, FolderFallsBackToHomeConfig) {
    ::setenv("HOME", "/home/someone", 1);
    for (const char* xdg : {"", "relative/dir"}) {
        ::setenv("XDG_CONFIG_HOME", xdg, 1);
        EXPECT_EQ(bridge::roaming_app_data_folder(), fs::path("/home/someone/.config")) << xdg;
    }
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(bridge::roaming_app_data_folder(), fs::path("/home/someone/.config"));
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(bridge::roaming_app_data_folder(), fs::path("/xdg"));
}

TEST_F(DataFolder, NoFolderAtAll) {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(load_error(), "cannot determine Torvanel data directory");
    ::setenv("HOME", "", 1);
    ::setenv("XDG_CONFIG_HOME", "not/absolute", 1);
    EXPECT_EQ(load_error(), "cannot determine Torvanel data directory");
}

#endif

}  // namespace
