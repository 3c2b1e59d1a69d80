#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "detail/json_text.hpp"

namespace {

using logging::Field;
using logging::Filter;
using logging::Level;

const std::string LEVEL_TEXT =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

struct EnabledCase {
    const char* filter;
    Level level;
    const char* target;
    bool expected;
};

TEST(LogFilter, MostSpecificMatchingDirectiveDecides) {
    const EnabledCase cases[] = {
        // the worker's default
        {"torvanel_rdp_worker=info", Level::info, "torvanel_rdp_worker", true},
        {"torvanel_rdp_worker=info", Level::error, "torvanel_rdp_worker::session", true},
        {"torvanel_rdp_worker=info", Level::debug, "torvanel_rdp_worker", false},
        {"torvanel_rdp_worker=info", Level::error, "rdp::connector", false},
        // a bare level applies to every target
        {"debug", Level::debug, "rdp::connector", true},
        {"debug", Level::debug, "torvanel_rdp_worker::session", true},
        {"debug", Level::trace, "torvanel_rdp_worker", false},
        {"torvanel_rdp_worker=trace,warn", Level::trace, "torvanel_rdp_worker::session", true},
        {"torvanel_rdp_worker=trace,warn", Level::info, "auth::kerberos", false},
        {"torvanel_rdp_worker=trace,warn", Level::warn, "auth::kerberos", true},
        // the order of the directives does not matter, specificity does
        {"warn,torvanel_rdp_worker=trace", Level::trace, "torvanel_rdp_worker", true},
        {"a=debug,a::b=off", Level::error, "a::b::c", false},
        {"a=debug,a::b=off", Level::debug, "a::c", true},
        {"a::b=off,a=debug", Level::error, "a::b", false},
        // the same selector twice: the later one wins
        {"a=warn,a=debug", Level::debug, "a", true},
        {"a=debug,a=warn", Level::debug, "a", false},
        // a bare target admits every level
        {"a", Level::trace, "a::x", true},
        {"a", Level::trace, "b", false},
        {"off,a=info", Level::info, "a", true},
        {"off,a=info", Level::error, "b", false},
        // level words in any case and as numbers
        {"INFO", Level::info, "x", true},
        {"Trace", Level::trace, "x", true},
        {"3", Level::info, "x", true},
        {"3", Level::debug, "x", false},
        {"5", Level::trace, "x", true},
        {"1", Level::error, "x", true},
        {"1", Level::warn, "x", false},
        {"0", Level::error, "x", false},
        {"a=OFF", Level::error, "a", false},
        {"a=4", Level::debug, "a", true},
        // white space around directives and empty directives are ignored
        {" warn , a=debug ", Level::debug, "a", true},
        {"a=debug,,", Level::debug, "a", true},
        // an empty text has no directives and lets nothing through
        {"", Level::error, "torvanel_rdp_worker", false},
        {",", Level::error, "x", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f) << c.filter << ": " << f.error().one_line();
        EXPECT_EQ(f->enabled(c.level, c.target), c.expected)
            << "filter '" << c.filter << "', target " << c.target;
    }
}

struct ErrorCase {
    const char* filter;
    std::vector<std::string> chain;  // empty: only the outermost prefix is checked
    const char* prefix;
};

TEST(LogFilter, ParseErrorsCarryTheFacilityTexts) {
    const ErrorCase cases[] = {
        {"foo=bar", {LEVEL_TEXT, LEVEL_TEXT}, nullptr},
        {"warn,foo=bar", {LEVEL_TEXT, LEVEL_TEXT}, nullptr},
        {"foo=", {LEVEL_TEXT, LEVEL_TEXT}, nullptr},
        {"foo=6", {LEVEL_TEXT, LEVEL_TEXT}, nullptr},
        {"a b", {"invalid filter directive"}, nullptr},
        {"a=info=debug", {}, "invalid filter directive: "},
        {"a[span", {}, "invalid filter directive: "},
        {"a[span]x=info", {}, "invalid filter directive: "},
        {"=info", {}, "invalid filter directive: "},
        {"a[{x y}]=info", {}, "invalid field filter: "},
        {"a[{=1}]=info", {}, "invalid field filter: "},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_FALSE(f) << c.filter;
        if (!c.chain.empty()) {
            EXPECT_EQ(f.error().chain(), c.chain) << c.filter;
        } else {
            EXPECT_EQ(f.error().outermost().rfind(c.prefix, 0), 0u)
                << c.filter << " gave " << f.error().one_line();
        }
    }
    // A field error names its cause twice: as the suffix of its own text and as the cause.
    auto f = Filter::parse("a[{x y}]=info");
    ASSERT_EQ(f.error().chain().size(), 2u);
    EXPECT_EQ(f.error().outermost(), "invalid field filter: " + f.error().chain()[1]);
    // The level error's exit form shows its text twice.
    EXPECT_EQ(Filter::parse("foo=bar").error().exit_form(),
              "Error: " + LEVEL_TEXT + "\n\nCaused by:\n    " + LEVEL_TEXT + "\n");
}

TEST(LogFilter, LenientSkipsWhatDoesNotParse) {
    auto f = Filter::lenient("foo=bar,warn,a b");
    EXPECT_TRUE(f.enabled(Level::warn, "x"));
    EXPECT_FALSE(f.enabled(Level::info, "x"));
    auto d = Filter::lenient("torvanel_rdp_worker=info");
    EXPECT_TRUE(d.enabled(Level::info, "torvanel_rdp_worker"));
}

// Captures the lines of the process-wide sink.
class Capture : public ::testing::Test {
protected:
    void install(const char* filter) {
        logging::install(Filter::parse(filter).value(), [this](std::string_view line) {
            std::lock_guard lock(m_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override { logging::uninstall(); }

    // The line without its timestamp member, which the tests check on their own.
    std::string strip_timestamp(const std::string& line) {
        static const std::regex ts(R"(^\{"timestamp":"[^"]*",)");
        return std::regex_replace(line, ts, "{");
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }

    std::mutex m_;
    std::vector<std::string> lines_;
};

TEST_F(Capture, LineHasTheMembersInOrder) {
    install("trace");
    logging::event(Level::info, "torvanel_rdp_worker", "torvanel-rdp-worker started",
                   {{"version", "0.1.0"}});
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(strip_timestamp(got[0]),
              R"({"level":"INFO","fields":{"message":"torvanel-rdp-worker started",)"
              R"("version":"0.1.0"},"target":"torvanel_rdp_worker"})"
              "\n");
    static const std::regex ts(R"(^\{"timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z",)");
    EXPECT_TRUE(std::regex_search(got[0], ts)) << got[0];
}

TEST_F(Capture, TimestampIsNowInUtc) {
    install("trace");
    const std::time_t before = std::time(nullptr);
    logging::event(Level::info, "t", "m");
    const std::time_t after = std::time(nullptr);
    auto line = lines().at(0);
    std::tm tm{};
    ASSERT_NE(strptime(line.substr(14, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
    const std::time_t t = timegm(&tm);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST_F(Capture, FieldValuesAndLevels) {
    install("trace");
    logging::event(Level::warn, "t", "",
                   {{"s", "a"},
                    {"i", -5},
                    {"u", std::numeric_limits<std::uint64_t>::max()},
                    {"b", true},
                    {"d", 1.5},
                    {"whole", 2.0},
                    {"inf", std::numeric_limits<double>::infinity()},
                    {"nan", std::numeric_limits<double>::quiet_NaN()},
                    {"e", errors::Error("root").context("outer")}});
    logging::event(Level::trace, "t", "");
    logging::event(Level::debug, "t", "m");
    logging::event(Level::error, "t", "m");
    auto got = lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(strip_timestamp(got[0]),
              R"({"level":"WARN","fields":{"s":"a","i":-5,"u":18446744073709551615,"b":true,)"
              R"("d":1.5,"whole":2.0,"inf":null,"nan":null,"e":"outer: root"},"target":"t"})"
              "\n");
    EXPECT_EQ(strip_timestamp(got[1]), "{\"level\":\"TRACE\",\"fields\":{},\"target\":\"t\"}\n");
    EXPECT_NE(got[2].find("\"level\":\"DEBUG\""), std::string::npos);
    EXPECT_NE(got[3].find("\"level\":\"ERROR\""), std::string::npos);
}

TEST(LogJson, StringEscaping) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // not UTF-8: a lone continuation byte, a truncated sequence, an overlong form, a surrogate
        {"a\x80z", "\"a\xef\xbf\xbdz\""},
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        std::string out;
        logging::detail::append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(Capture, FilteredEventsAreNotWritten) {
    install("torvanel_rdp_worker=info");
    logging::event(Level::debug, "torvanel_rdp_worker", "dropped");
    logging::event(Level::info, "rdp::session", "dropped");
    logging::event(Level::info, "torvanel_rdp_worker::session", "kept");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("kept"), std::string::npos);
    EXPECT_FALSE(logging::enabled(Level::debug, "torvanel_rdp_worker"));
    EXPECT_TRUE(logging::enabled(Level::warn, "torvanel_rdp_worker"));
}

TEST_F(Capture, EnteredSpansAreShownInnermostAsSpan) {
    install("trace");
    {
        logging::Span outer(Level::info, "rdp::connector", "connect",
                            {{"host", "h"}, {"port", 3389}});
        logging::Span inner(Level::debug, "rdp::connector", "licensing");
        logging::event(Level::info, "rdp::connector", "m");
    }
    logging::event(Level::info, "rdp::connector", "after");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(strip_timestamp(got[0]),
              R"({"level":"INFO","fields":{"message":"m"},"target":"rdp::connector",)"
              R"("span":{"name":"licensing"},"spans":[{"host":"h","port":3389,"name":"connect"},)"
              R"({"name":"licensing"}]})"
              "\n");
    EXPECT_EQ(got[1].find("\"span"), std::string::npos) << got[1];
}

TEST_F(Capture, SpanTheFilterDoesNotAdmitIsNotShown) {
    install("a=trace,b=info");
    {
        logging::Span hidden(Level::debug, "b", "hidden");
        logging::Span shown(Level::info, "a", "shown");
        logging::event(Level::info, "a", "m");
    }
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("spans":[{"name":"shown"}])"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("hidden"), std::string::npos) << got[0];
}

TEST_F(Capture, SpanSelectorAdmitsEventsInsideMatchingSpans) {
    install("warn,[connect{host=h}]=debug");
    logging::event(Level::debug, "rdp", "outside");
    {
        logging::Span other(Level::info, "rdp", "connect", {{"host", "other"}});
        logging::event(Level::debug, "rdp", "other host");
    }
    {
        logging::Span s(Level::info, "rdp", "connect", {{"host", "h"}});
        logging::event(Level::debug, "auth", "inside");
        logging::event(Level::trace, "auth", "too verbose");
    }
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("inside"), std::string::npos);
}

// Reads everything from `fd` until its write ends are closed.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(LogWriter, LinesFromManyThreadsNeverInterleave) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string collected;
    std::thread reader([&] { collected = drain(p[0]); });
    // Lines longer than the pipe's atomic write size show interleaving if the lock is missing.
    const std::string payload(9000, 'x');
    logging::install(Filter::parse("trace").value(), logging::fd_writer(p[1], 2));
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) logging::event(Level::info, "t", payload, {{"thread", t}});
        });
    }
    for (auto& w : writers) w.join();
    logging::uninstall();
    close(p[1]);
    reader.join();
    close(p[0]);
    std::size_t count = 0, pos = 0;
    while (pos < collected.size()) {
        auto end = collected.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = collected.substr(pos, end - pos);
        EXPECT_EQ(line.rfind("{\"timestamp\":", 0), 0u);
        EXPECT_NE(line.find("\"message\":\"" + payload + "\",\"thread\":"), std::string::npos);
        EXPECT_EQ(line.back(), '}');
        pos = end + 1;
        ++count;
    }
    EXPECT_EQ(count, 400u);
}

TEST(LogWriter, FailedWriteGivesANoticeAndTheProcessGoesOn) {
    std::signal(SIGPIPE, SIG_IGN);
    int out[2], notice[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(notice), 0);
    close(out[0]);
    auto write = logging::fd_writer(out[1], notice[1]);
    write("{\"x\":1}\n");
    write("{\"x\":2}\n");
    close(notice[1]);
    auto text = drain(notice[0]);
    close(notice[0]);
    close(out[1]);
    EXPECT_NE(text.find("Broken pipe (os error 32)"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
