// The password of an NLA connection with every log event on: the whole CredSSP exchange against
// FreeRDP's shadow server, with the right and with a wrong password, leaves no trace of the
// password or of its NT hash in any log line or error text.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "errors/testing/matchers.hpp"
#include "io/e2e_harness.hpp"
#include "log/log.hpp"
#include "wire/hex.hpp"
#include "test_support/server_scripts.hpp"

using namespace rdp;
using namespace rdp::test;
using boost::asio::awaitable;

namespace {

using errors::testing::Succeeded;

const std::string USER = "alice";
const std::string DOMAIN = "CORP";
const std::string PASSWORD = "pw-SECRET-9c4e";
const std::string WRONG = "pw-WRONG-SECRET-51d0";

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Every form in which a password or its key material could show up in a text.
std::vector<std::string> secret_forms(const std::string& password, const std::string& hash) {
    std::vector<std::string> forms = {password,
                                      password.substr(3),  // without the common prefix
                                      wire::to_hex(password),
                                      wire::to_hex(password, wire::HexCase::upper),
                                      wire::to_hex(utf16le(password)),
                                      wire::to_hex(utf16le(password), wire::HexCase::upper),
                                      utf16le(password)};
    if (!hash.empty()) {
        std::string upper = hash;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        forms.push_back(hash);
        forms.push_back(upper);
    }
    return forms;
}

ConnectorSettings settings(std::string password) {
    ConnectorSettings s;
    s.desktop_size = {1024, 768};
    s.credentials = {USER, wire::SecretText::from_text(password)};
    s.domain = DOMAIN;
    s.client_name = "Torvanel";
    s.performance_flags = 0xF;
    s.enable_credssp = true;
    return s;
}

}  // namespace

class NlaSecrets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hash_ = test_support::nt_hash(USER, PASSWORD);
        if (hash_.empty()) return;
        sam_ = "/tmp/torvanel-secrets-" + std::to_string(getpid()) + ".sam";
        std::ofstream(sam_) << USER << ":" << DOMAIN << "::" << hash_ << ":::\n";
        env_ = start_servers("start-shadow.sh", "SHADOW_ARGS='/sec:nla /sam-file:" + sam_ + "'");
    }
    static void TearDownTestSuite() {
        if (!env_.empty()) stop_servers(env_["SHADOW_PID"] + " " + env_["XVFB_PID"]);
        if (!sam_.empty()) std::remove(sam_.c_str());
    }
    void SetUp() override {
        auto filter = logging::Filter::parse("trace");
        ASSERT_THAT(filter, Succeeded());
        logging::install(*filter, [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            log_.append(line);
        });
    }
    void TearDown() override { logging::uninstall(); }

    // Connects and returns the error texts (none on success) followed by every log line.
    std::string connect(const std::string& password, bool expect_success) {
        std::string texts;
        boost::asio::io_context io;
        run(io, [&]() -> awaitable<void> {
            auto c = co_await connect_over_tls(settings(password), port());
            EXPECT_EQ(c.has_value(), expect_success)
                << (c ? std::string() : c.error().to_error().one_line());
            if (!c) {
                const auto error = c.error().to_error();
                texts = error.one_line() + "\n" + error.exit_form();
            }
        }());
        std::lock_guard lock(mutex_);
        return texts + log_;
    }
    static std::uint16_t port() { return static_cast<std::uint16_t>(std::stoi(env_["PORT"])); }

    static inline std::map<std::string, std::string> env_;
    static inline std::string sam_, hash_;
    std::mutex mutex_;
    std::string log_;
};

TEST_F(NlaSecrets, NoPasswordOrHashInLogsOrErrors) {
    ASSERT_FALSE(hash_.empty()) << "winpr-hash did not run";
    ASSERT_FALSE(env_.empty()) << "the shadow server did not start";
    struct Case {
        std::string password;
        bool succeeds;
    };
    for (const Case& tc : {Case{PASSWORD, true}, Case{WRONG, false}}) {
        SCOPED_TRACE(tc.password == PASSWORD ? "right password" : "wrong password");
        {
            std::lock_guard lock(mutex_);
            log_.clear();
        }
        const std::string seen = connect(tc.password, tc.succeeds);
        // The trace really was on: the CredSSP messages were logged.
        EXPECT_NE(seen.find("CredSSP message sent"), std::string::npos) << seen;
        for (const auto& form : secret_forms(tc.password, tc.password == PASSWORD ? hash_ : ""))
            EXPECT_EQ(seen.find(form), std::string::npos) << "found " << form << " in\n" << seen;
        EXPECT_EQ(seen.find("SECRET"), std::string::npos) << seen;
    }
}
