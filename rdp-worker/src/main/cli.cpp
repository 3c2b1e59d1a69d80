#include "main/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "wire/utf8.hpp"

namespace worker {

CliDefinition build_cli() {
    return CliDefinition{
        COMMAND_NAME,
        VERSION,
        {
            {"log_level", "log-level", 0, "LOG_LEVEL",
             "Override the log verbosity (when absent, TORVANEL_LOG decides)", OptionAction::value},
            {"help", "help", 'h', "", "Print help", OptionAction::help},
            {"version", "version", 'V', "", "Print version", OptionAction::version},
        },
    };
}

namespace {

// The file-name part of the program's path, as it was started; on Windows either slash ends a
// folder.
std::string program_name(const CliDefinition& cli, std::span<const std::string_view> argv) {
    if (argv.empty() || argv[0].empty()) return std::string(cli.name);
    auto path = argv[0];
#ifdef _WIN32
    auto cut = path.find_last_of("/\\");
#else
    auto cut = path.find_last_of('/');
#endif
    auto name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    return name.empty() ? std::string(cli.name) : std::string(name);
}

std::string usage_line(const std::string& program) { return "Usage: " + program + " [OPTIONS]"; }

std::string option_label(const OptionSpec& o) {
    std::string s = o.short_name ? std::string("  -") + o.short_name + ", " : std::string(6, ' ');
    s += "--";
    s += o.long_name;
    if (!o.value_name.empty()) {
        s += " <";
        s += o.value_name;
        s += '>';
    }
    return s;
}

// How an option is named in an error: "--log-level <LOG_LEVEL>".
std::string option_display(const OptionSpec& o) {
    std::string s = "--" + std::string(o.long_name);
    if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
    return s;
}

std::string help_text(const CliDefinition& cli, const std::string& program) {
    std::string out = usage_line(program) + "\n\nOptions:\n";
    std::size_t width = 0;
    for (const auto& o : cli.options) width = std::max(width, option_label(o).size());
    for (const auto& o : cli.options) {
        auto label = option_label(o);
        out += label;
        out.append(width - label.size() + 2, ' ');
        out += o.help;
        out += '\n';
    }
    return out;
}

CliExit usage_error(const std::string& program, const std::string& message,
                    const std::string& tip = {}) {
    std::string err = "error: " + message + "\n";
    if (!tip.empty()) err += "\n  tip: " + tip + "\n";
    err += "\n" + usage_line(program) + "\n\nFor more information, try '--help'.\n";
    return CliExit{2, {}, std::move(err)};
}

// Optimal string alignment distance: a swapped pair of letters counts as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A known long option close enough to `name` to be what the user meant.
const OptionSpec* similar_option(const CliDefinition& cli, std::string_view name) {
    const OptionSpec* best = nullptr;
    std::size_t best_distance = 0;
    for (const auto& o : cli.options) {
        const bool prefix = name.size() >= 2 && o.long_name.substr(0, name.size()) == name;
        const std::size_t dist = prefix ? 0 : edit_distance(name, o.long_name);
        const std::size_t limit = std::max<std::size_t>(1, o.long_name.size() / 3);
        if ((prefix || dist <= limit) && (!best || dist < best_distance)) {
            best = &o;
            best_distance = dist;
        }
    }
    return best;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::variant<Args, CliExit> parse_cli(const CliDefinition& cli,
                                      std::span<const std::string_view> argv) {
    const std::string program = program_name(cli, argv);
    for (auto a : argv.subspan(argv.empty() ? 0 : 1)) {
        if (!wire::is_utf8(a))
            return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
    }

    std::vector<std::pair<std::string_view, std::string>> values;
    // Carries out a matched option; a value option takes `value` or, without one, the next
    // argument. Returns the exit when the option ends the parse.
    auto apply = [&](const OptionSpec& o, std::optional<std::string_view> value,
                     std::size_t& i) -> std::optional<CliExit> {
        switch (o.action) {
            case OptionAction::help: return CliExit{0, help_text(cli, program), {}};
            case OptionAction::version:
                return CliExit{
                    0, std::string(cli.name) + " " + std::string(cli.version) + "\n", {}};
            case OptionAction::value: break;
        }
        if (!value) {
            // A following argument that looks like an option is not taken as the value.
            if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
                value = argv[++i];
            } else {
                return usage_error(program, "a value is required for '" + option_display(o) +
                                                "' but none was supplied");
            }
        }
        auto seen = std::find_if(values.begin(), values.end(),
                                 [&](const auto& v) { return v.first == o.id; });
        if (seen != values.end())
            return usage_error(program, "the argument '" + option_display(o) +
                                            "' cannot be used multiple times");
        values.emplace_back(o.id, std::string(*value));
        return std::nullopt;
    };

    bool options_ended = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && arg.size() > 2 && arg.substr(0, 2) == "--") {
            auto body = arg.substr(2);
            auto eq = body.find('=');
            auto name = body.substr(0, eq);
            std::optional<std::string_view> value;
            if (eq != std::string_view::npos) value = body.substr(eq + 1);
            auto it = std::find_if(cli.options.begin(), cli.options.end(),
                                   [&](const OptionSpec& o) { return o.long_name == name; });
            if (it == cli.options.end()) {
                std::string tip;
                if (auto s = similar_option(cli, name))
                    tip = "a similar argument exists: " + quoted("--" + std::string(s->long_name));
                return usage_error(program, "unexpected argument " + quoted(arg) + " found", tip);
            }
            if (value && it->action != OptionAction::value)
                return usage_error(program, "unexpected value " + quoted(*value) + " for " +
                                                quoted("--" + std::string(name)) +
                                                " found; no more were expected");
            if (auto exit = apply(*it, value, i)) return *exit;
            continue;
        }
        if (!options_ended && arg.size() > 1 && arg[0] == '-') {
            // A cluster of short flags, such as "-hV".
            for (std::size_t k = 1; k < arg.size(); ++k) {
                auto it = std::find_if(cli.options.begin(), cli.options.end(),
                                       [&](const OptionSpec& o) { return o.short_name == arg[k]; });
                if (it == cli.options.end()) {
                    // Name the whole character, not one byte of it (the arguments are
                    // UTF-8, checked above).
                    const std::size_t len = wire::utf8_sequence_length(arg.substr(k));
                    return usage_error(program, "unexpected argument " +
                                                    quoted("-" + std::string(arg.substr(k, len))) +
                                                    " found");
                }
                std::optional<std::string_view> value;
                if (it->action == OptionAction::value && k + 1 < arg.size()) {
                    auto rest = arg.substr(k + 1);
                    value = rest.front() == '=' ? rest.substr(1) : rest;
                    k = arg.size();
                }
                if (auto exit = apply(*it, value, i)) return *exit;
            }
            continue;
        }
        return usage_error(program, "unexpected argument " + quoted(arg) + " found");
    }

    Args args;
    for (auto& [id, value] : values) {
        if (id == "log_level") args.log_level = std::move(value);
    }
    return args;
}

Args parse_or_exit(const CliDefinition& cli, std::span<const std::string> argv) {
    std::vector<std::string_view> list(argv.begin(), argv.end());
    auto result = parse_cli(cli, list);
    if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
    const auto& exit = std::get<CliExit>(result);
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit.code);
}

}  // namespace worker
