// The worker binary as the host starts it: command line, exit codes, the start-up log line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "main/cli.hpp"
#include "test_support/child_process.hpp"

namespace {

struct Run {
    int code = -1;
    std::string out;
    std::string err;
};

// A first line that ends the session at once without a log event of its own: a Connect with a
// protocol_version the worker does not speak (ErrorText frame, exit 2).
const std::string OTHER_VERSION_CONNECT =
    R"({"type":"Connect","protocol_version":0,"host":"h","port":1,"username":"u",)"
    R"("password":"p","width":1,"height":1,"enable_credssp":false})"
    "\n";
const std::string OTHER_VERSION_FRAME = std::string("\0\0\0\x2a\x09", 5) +
                                        "unsupported protocol_version (expected 1)";

// Starts the worker with `args` and an environment without TORVANEL_LOG (or with `log_env`
// as its value), writes OTHER_VERSION_CONNECT to its standard input and closes it unless
// `keep_stdin_open`, and collects both outputs. Every wait is bounded; a worker that does not
// end in time is killed.
Run run_worker(const std::vector<std::string>& args, std::optional<std::string> log_env = {},
               bool keep_stdin_open = false, const char* argv0 = WORKER_BINARY) {
    test_support::ChildProcess worker(
        WORKER_BINARY, args, {log_env ? "TORVANEL_LOG=" + *log_env : "TORVANEL_LOG"}, argv0);
    // A worker that ended before reading it (help, a usage error) leaves the pipe closed.
    (void)worker.write(OTHER_VERSION_CONNECT);
    if (!keep_stdin_open) worker.close_stdin();
    Run r;
    r.code = worker.finish(std::chrono::seconds(20));
    r.out = worker.out().so_far();
    r.err = worker.err().so_far();
    return r;
}

const std::string HELP =
    "Usage: torvanel-rdp-worker [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --log-level <LOG_LEVEL>  Override the log verbosity (when absent, TORVANEL_LOG "
    "decides)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

std::string usage_error(const std::string& line, const std::string& tip = {}) {
    return "error: " + line + "\n" + (tip.empty() ? "" : "\n  tip: " + tip + "\n") +
           "\nUsage: torvanel-rdp-worker [OPTIONS]\n\nFor more information, try '--help'.\n";
}

const std::string LEVEL_TEXT =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

struct CliCase {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
};

TEST(WorkerBinary, CommandLineOutputsAndExitCodes) {
    const CliCase cases[] = {
        {{"--version"}, 0, "torvanel-rdp-worker 0.1.0\n", ""},
        {{"-V"}, 0, "torvanel-rdp-worker 0.1.0\n", ""},
        {{"--help"}, 0, HELP, ""},
        {{"-h"}, 0, HELP, ""},
        // the first decisive argument wins
        {{"--help", "--bogus"}, 0, HELP, ""},
        {{"-Vh"}, 0, "torvanel-rdp-worker 0.1.0\n", ""},
        {{"--bogus"}, 2, "", usage_error("unexpected argument '--bogus' found")},
        {{"--bogus", "--help"}, 2, "", usage_error("unexpected argument '--bogus' found")},
        {{"--log"},
         2,
         "",
         usage_error("unexpected argument '--log' found",
                     "a similar argument exists: '--log-level'")},
        {{"--verison"},
         2,
         "",
         usage_error("unexpected argument '--verison' found",
                     "a similar argument exists: '--version'")},
        {{"-x"}, 2, "", usage_error("unexpected argument '-x' found")},
        {{"stray"}, 2, "", usage_error("unexpected argument 'stray' found")},
        {{"--", "--help"}, 2, "", usage_error("unexpected argument '--help' found")},
        {{"--log-level"},
         2,
         "",
         usage_error("a value is required for '--log-level <LOG_LEVEL>' but none was supplied")},
        {{"--log-level", "--help"},
         2,
         "",
         usage_error("a value is required for '--log-level <LOG_LEVEL>' but none was supplied")},
        {{"--log-level", "off", "--log-level=off"},
         2,
         "",
         usage_error("the argument '--log-level <LOG_LEVEL>' cannot be used multiple times")},
        {{"--version=1"},
         2,
         "",
         usage_error("unexpected value '1' for '--version' found; no more were expected")},
        {{"--log-level", "\xff"},
         2,
         "",
         usage_error("invalid UTF-8 was detected in one or more arguments")},
        // a filter that does not parse is a start-up failure with the exit form
        {{"--log-level", "foo=bar"},
         1,
         "",
         "Error: " + LEVEL_TEXT + "\n\nCaused by:\n    " + LEVEL_TEXT + "\n"},
        {{"--log-level=foo=bar"},
         1,
         "",
         "Error: " + LEVEL_TEXT + "\n\nCaused by:\n    " + LEVEL_TEXT + "\n"},
        {{"--log-level", "a b"}, 1, "", "Error: invalid filter directive\n"},
        // an empty filter lets nothing through: not even the start-up line
        {{"--log-level", ""}, 2, OTHER_VERSION_FRAME, ""},
        {{"--log-level="}, 2, OTHER_VERSION_FRAME, ""},
        {{"--log-level", "off"}, 2, OTHER_VERSION_FRAME, ""},
        {{"--log-level", "warn"}, 2, OTHER_VERSION_FRAME, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += " [" + a + "]";
        auto r = run_worker(c.args);
        EXPECT_EQ(r.code, c.code) << joined;
        EXPECT_EQ(r.out, c.out) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
    }
}

TEST(WorkerBinary, UsageNamesTheProgramAsItWasStarted) {
    auto r = run_worker({"--help"}, {}, false, "/some/where/worker-copy.exe");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Usage: worker-copy.exe [OPTIONS]");
    auto e = run_worker({"--nope"}, {}, false, "renamed");
    EXPECT_NE(e.err.find("\nUsage: renamed [OPTIONS]\n"), std::string::npos) << e.err;
}

// A small JSON reader that keeps the members of an object in their order, which is what the
// log line's format is about.
struct Json {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<std::string> keys;  // an object's member names, in order
    std::vector<Json> items;        // an array's elements or an object's member values

    const std::string& str() const {
        if (kind != Kind::string) throw std::runtime_error("not a string");
        return text;
    }
    const Json& at(const std::string& key) const {
        if (kind != Kind::object) throw std::runtime_error("not an object");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return items[i];
        }
        throw std::runtime_error("no member " + key);
    }
};

class JsonReader {
public:
    explicit JsonReader(std::string_view s) : s_(s) {}
    Json parse_document() {
        Json j = value();
        if (pos_ != s_.size()) fail("trailing bytes");
        return j;
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string(what) + " at " + std::to_string(pos_));
    }
    char peek() { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    void expect(char c) {
        if (peek() != c) fail("unexpected byte");
        ++pos_;
    }
    // Calls `item` for each element up to `close`, with commas between.
    template <class F>
    void list(char close, F item) {
        if (peek() == close) {
            ++pos_;
            return;
        }
        for (;;) {
            item();
            if (peek() != ',') break;
            ++pos_;
        }
        expect(close);
    }
    Json value() {
        switch (peek()) {
            case '{': {
                ++pos_;
                Json j;
                j.kind = Json::Kind::object;
                list('}', [&] {
                    j.keys.push_back(string());
                    expect(':');
                    j.items.push_back(value());
                });
                return j;
            }
            case '[': {
                ++pos_;
                Json j;
                j.kind = Json::Kind::array;
                list(']', [&] { j.items.push_back(value()); });
                return j;
            }
            case '"': {
                Json j;
                j.kind = Json::Kind::string;
                j.text = string();
                return j;
            }
            case 't': return literal("true", Json::Kind::boolean, true);
            case 'f': return literal("false", Json::Kind::boolean, false);
            case 'n': return literal("null", Json::Kind::null, false);
            default: {
                std::size_t start = pos_;
                while (pos_ < s_.size() && std::strchr("+-0123456789.eE", s_[pos_])) ++pos_;
                if (start == pos_) fail("not a value");
                Json j;
                j.kind = Json::Kind::number;
                j.number = std::stod(std::string(s_.substr(start, pos_ - start)));
                return j;
            }
        }
    }
    Json literal(std::string_view word, Json::Kind kind, bool b) {
        if (s_.substr(pos_, word.size()) != word) fail("bad literal");
        pos_ += word.size();
        Json j;
        j.kind = kind;
        j.boolean = b;
        return j;
    }
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) fail("unterminated string");
            char c = s_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) fail("raw control character");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) fail("unterminated escape");
            char e = s_[pos_++];
            const char* plain = std::strchr("\"\\/bfnrt", e);
            if (plain && e != 0) {
                static const char decoded[] = "\"\\/\b\f\n\r\t";
                out += decoded[plain - "\"\\/bfnrt"];
                continue;
            }
            if (e != 'u' || pos_ + 4 > s_.size()) fail("bad escape");
            unsigned code = std::stoul(std::string(s_.substr(pos_, 4)), nullptr, 16);
            pos_ += 4;
            if (code >= 0x80) fail("this reader keeps to ASCII escapes");
            out += static_cast<char>(code);
        }
    }
    std::string_view s_;
    std::size_t pos_ = 0;
};

// The lines of the worker's standard error; a last line without its newline is marked.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos) + "<no newline>");
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

TEST(WorkerBinary, StartupLineFollowsTheLogLineFormat) {
    const auto before = std::chrono::system_clock::now();
    auto r = run_worker({});
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, OTHER_VERSION_FRAME);
    auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    Json line = JsonReader(lines[0]).parse_document();
    EXPECT_EQ(line.keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(line.at("level").str(), "INFO");
    EXPECT_EQ(line.at("target").str(), "torvanel_rdp_worker");
    EXPECT_EQ(line.at("fields").keys, (std::vector<std::string>{"message", "version"}));
    EXPECT_EQ(line.at("fields").at("message").str(), "torvanel-rdp-worker started");
    EXPECT_EQ(line.at("fields").at("version").str(), "0.1.0");
    // compact: no white space between tokens
    EXPECT_EQ(lines[0].find(' ', lines[0].find("\"version\"")), std::string::npos);

    const std::string& ts = line.at("timestamp").str();
    ASSERT_EQ(ts.size(), 27u) << ts;
    std::tm tm{};
    const char* rest = strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    ASSERT_NE(rest, nullptr) << ts;
    ASSERT_EQ(std::string(rest).size(), 8u) << ts;
    EXPECT_EQ(rest[0], '.');
    EXPECT_EQ(std::string(rest + 1, 6).find_first_not_of("0123456789"), std::string::npos) << ts;
    EXPECT_EQ(rest[7], 'Z');
    const auto micros = std::stol(std::string(rest + 1, 6));
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm)) +
                    std::chrono::microseconds(micros);
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_LE(at, after);
}

struct FilterCase {
    std::optional<std::string> option;
    std::optional<std::string> env;
    bool started_line;
};

TEST(WorkerBinary, FilterChoice) {
    const FilterCase cases[] = {
        {{}, {}, true},       // the default filter
        {{}, "warn", false},  // the variable decides when it parses
        {{}, "torvanel_rdp_worker=off", false},
        {{}, "", false},        // set but empty: no directives
        {{}, "foo=bar", true},  // does not parse: the default, silently
        {{}, "a b", true},
        {{}, "debug", true},
        {"info", "off", true},  // the option wins over the variable
        {"", "info", false},
        {"torvanel_rdp_worker=trace,warn", {}, true},
        {"torvanel_rdp_worker::session=trace", {}, false},
        {"rdp=trace", "info", false},
        {"info", "foo=bar", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        if (c.option) args = {"--log-level", *c.option};
        auto r = run_worker(args, c.env);
        const std::string what = "option " + c.option.value_or("<none>") + ", env " +
                                 c.env.value_or("<unset>");
        EXPECT_EQ(r.code, 2) << what;
        EXPECT_EQ(r.out, OTHER_VERSION_FRAME) << what;
        if (c.started_line) {
            auto lines = lines_of(r.err);
            ASSERT_EQ(lines.size(), 1u) << what << ": " << r.err;
            EXPECT_NE(lines[0].find("\"message\":\"torvanel-rdp-worker started\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.err, "") << what;
        }
    }
}

TEST(WorkerBinary, EndsWithoutWaitingForStandardInput) {
    // The host keeps standard input open; the worker must not wait for it to close.
    const auto start = std::chrono::steady_clock::now();
    auto r = run_worker({}, {}, true);
    EXPECT_EQ(r.code, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(WorkerCli, ParseYieldsTheLogLevel) {
    struct Case {
        std::vector<std::string_view> argv;
        std::optional<std::string> log_level;
    };
    const Case cases[] = {
        {{"w"}, std::nullopt},
        {{"w", "--log-level", "debug"}, "debug"},
        {{"w", "--log-level=a=info,warn"}, "a=info,warn"},
        {{"w", "--log-level", ""}, ""},
        {{"w", "--log-level", "-"}, "-"},
        {{"w", "--log-level="}, ""},
        {{}, std::nullopt},
    };
    const auto cli = worker::build_cli();
    for (const auto& c : cases) {
        auto r = worker::parse_cli(cli, c.argv);
        auto* args = std::get_if<worker::Args>(&r);
        ASSERT_NE(args, nullptr);
        EXPECT_EQ(args->log_level, c.log_level);
    }
}

}  // namespace
