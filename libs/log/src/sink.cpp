#include "log/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

#include "detail/directive_match.hpp"
#include "detail/json_text.hpp"

namespace logging {

using detail::level_admits;
using detail::target_matches;

namespace {

struct Sink {
    Filter filter;
    std::function<void(std::string_view)> write;
    std::uint64_t generation;
};

std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;
std::uint64_t g_generation = 0;

std::shared_ptr<const Sink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

struct SpanEntry {
    std::uint64_t generation;
    std::string json;                 // the span's object: its fields, then "name"
    std::optional<Level> span_level;  // the most permissive level a span directive gives inside
};

thread_local std::vector<SpanEntry> t_spans;

bool admits(const Sink& sink, Level level, std::string_view target) {
    if (sink.filter.enabled(level, target)) return true;
    for (const auto& s : t_spans) {
        if (s.generation == sink.generation && level_admits(s.span_level, level)) return true;
    }
    return false;
}

std::string timestamp_now() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

std::function<void(std::string_view)> default_writer() {
#ifdef _WIN32
    return [](std::string_view line) {
        static std::mutex m;
        std::lock_guard lock(m);
        HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
        while (!line.empty()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(line.size(), 1u << 30));
            if (!WriteFile(h, line.data(), chunk, &n, nullptr) || n == 0) {
                std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
                std::string notice =
                    "torvanel log: dropped a log line that could not be written: " +
                    errors::io_error_text(ec) + "\n";
                DWORD ignored = 0;
                WriteFile(h, notice.data(), static_cast<DWORD>(notice.size()), &ignored, nullptr);
                return;
            }
            line.remove_prefix(n);
        }
    };
#else
    return fd_writer(2, 2);
#endif
}

}  // namespace

#ifndef _WIN32
namespace {
std::mutex g_write_mutex;

std::error_code write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        if (n == 0) return errors::make_error_code(errors::io_errc::write_zero);
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}
}  // namespace

std::function<void(std::string_view)> fd_writer(int fd, int notice_fd) {
    return [fd, notice_fd](std::string_view line) {
        std::lock_guard lock(g_write_mutex);
        if (auto ec = write_all(fd, line)) {
            std::string notice = "torvanel log: dropped a log line that could not be written: " +
                                 errors::io_error_text(ec) + "\n";
            (void)write_all(notice_fd, notice);
        }
    };
}
#endif

void install(Filter filter, std::function<void(std::string_view)> write) {
    if (!write) write = default_writer();
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::make_shared<const Sink>(
        Sink{std::move(filter), std::move(write), ++g_generation});
}

void uninstall() {
    std::lock_guard lock(g_sink_mutex);
    g_sink.reset();
}

bool enabled(Level level, std::string_view target) {
    auto sink = current_sink();
    return sink && admits(*sink, level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    auto sink = current_sink();
    if (!sink || !admits(*sink, level, target)) return;
    std::vector<std::string_view> spans;
    for (const auto& s : t_spans) {
        if (s.generation == sink->generation) spans.push_back(s.json);
    }
    sink->write(detail::format_line(timestamp_now(), level, target, message, fields, spans));
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
    auto sink = current_sink();
    if (!sink) return;
    std::optional<Level> span_level;
    for (const auto& d : sink->filter.directives()) {
        if (!d.has_span_selector || !d.level || !target_matches(d.target, target)) continue;
        if (d.span && *d.span != name) continue;
        bool all = std::all_of(d.fields.begin(), d.fields.end(), [&](const Filter::FieldMatch& m) {
            return std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
                return f.name == m.name && (!m.value || detail::display_text(f.value) == *m.value);
            });
        });
        if (!all) continue;
        if (!span_level || *d.level < *span_level) span_level = d.level;
    }
    if (!sink->filter.enabled(level, target) && !level_admits(span_level, level)) return;
    t_spans.push_back(SpanEntry{sink->generation, detail::span_object(name, fields), span_level});
    entered_ = true;
}

Span::~Span() {
    if (entered_ && !t_spans.empty()) t_spans.pop_back();
}

}  // namespace logging
