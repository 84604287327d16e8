// Logger implementation: each line is written whole, so concurrent lines never interleave. A line
// is built in a buffer of its thread, the stamp's date and time made once per second.
#include "base/log.hpp"

#include "base/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

namespace tarnwick::log {
namespace {

// Matching is case-insensitive, so "WARN" and "Warn" both give Level::warn; any other word,
// "warning" included, gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return std::nullopt;
}

// A target is a non-empty run of letters, digits, '_', ':' and '-'; a blank, '.' or '=' anywhere
// rejects it.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A directive matches the target itself or a target below it at a "::" boundary: "tarnwick"
// matches "tarnwick" and "tarnwick::redis" but not "tarnwickx"; a directive that already ends in
// "::" matches any longer target with that prefix.
bool target_matches(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || directive.ends_with("::") ||
           target.substr(directive.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Everything install sets, published through one pointer so that a reader sees the filter, the
// colour flag and most_verbose together.
struct Installed {
    Filter filter;
    bool colour;
    Level most_verbose;
};

// Null until install succeeds; set once by compare-exchange and then never replaced or freed.
std::atomic<const Installed*> INSTALLED{nullptr};
// A write(2) to a pipe is atomic only up to PIPE_BUF (4 KiB); a longer line goes out in
// pieces, which another thread's line must not get between.
std::mutex WRITE_MUTEX;

}  // namespace

// Only a strictly longer match replaces best, so of two equally long matches the earlier directive
// wins; with no match the base level applies. E.g. "a=debug" and "a::b=warn" give warn for
// "a::b::c" and debug for "a::x".
Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives)
        if (target_matches(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    return best ? best->level : base;
}

// Level values grow with verbosity, so the maximum is the loudest level any target can get;
// enabled uses it to turn a line away without searching the directives.
Level Filter::most_verbose() const {
    Level most = base;
    for (const auto& d : directives) most = std::max(most, d.level);
    return most;
}

// Items are split at commas and trimmed of spaces and tabs; empty ones are skipped. A bare level
// sets the base, and a later one overrides it; a bare target is enabled at trace; target=level
// adds a directive. E.g. "info, tarnwick::redis=debug, x" gives base info, redis at debug and x at
// trace.
Filter parse_filter(std::string_view spec, std::vector<std::string>* complaints) {
    Filter filter;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view raw = spec.substr(0, comma);
        // With no comma left, the rest is the last item and the loop ends after it.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        std::string_view item = trim(raw);
        if (item.empty()) continue;

        auto complain = [&](std::string_view why) {
            if (complaints) complaints->push_back(fmt::format("ignoring `{}`: {}", item, why));
        };
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.base = *level;
            } else if (valid_target(item)) {
                filter.directives.push_back({std::string(item), Level::trace});
            } else {
                complain("invalid filter directive");
            }
            continue;
        }
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!valid_target(target)) {
            complain("invalid target");
        } else if (!level) {
            complain("invalid level; expected one of off, error, warn, info, debug, trace");
        } else {
            filter.directives.push_back({std::string(target), *level});
        }
    }
    return filter;
}

namespace {

struct Paint {
    std::string_view name;
    std::string_view colour;
};

// Names are padded to five characters so that messages line up; off and any level not named here
// are shown as ERROR.
Paint paint_of(Level level) {
    switch (level) {
        case Level::trace: return {"TRACE", "\x1b[35m"};
        case Level::debug: return {"DEBUG", "\x1b[34m"};
        case Level::info: return {" INFO", "\x1b[32m"};
        case Level::warn: return {" WARN", "\x1b[33m"};
        default: return {"ERROR", "\x1b[31m"};
    }
}

// "2024-05-01 13:04:05" of the local time; localtime_r runs once per second and thread.
std::string_view local_stamp(std::chrono::sys_seconds secs) {
    // A start value of minus one second makes each thread's first call format the stamp.
    thread_local std::chrono::sys_seconds cached_at{std::chrono::seconds(-1)};
    thread_local char stamp[32];
    thread_local std::size_t size = 0;
    if (secs != cached_at) {
        std::time_t t = secs.time_since_epoch().count();
        std::tm tm{};
        localtime_r(&t, &tm);
        // size is the length strftime wrote; the text is 19 characters for a four-digit year, well
        // inside 32.
        size = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        cached_at = secs;
    }
    return std::string_view(stamp, size);
}

void append_head(fmt::memory_buffer& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, bool colour) {
    using namespace std::chrono;
    // The whole seconds pick the cached stamp and the remainder gives the milliseconds:
    // 13:04:05.123 becomes stamp "... 13:04:05" and millis 123.
    auto secs = floor<seconds>(when);
    auto millis = duration_cast<milliseconds>(when - secs).count();
    std::string_view stamp = local_stamp(sys_seconds(secs));
    Paint p = paint_of(level);
    if (!colour) fmt::format_to(fmt::appender(out), "{}.{:03} {} {}: ", stamp, millis, p.name, target);
    else
        fmt::format_to(fmt::appender(out), "\x1b[2m{}.{:03}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m ", stamp,
                       millis, p.colour, p.name, target);
}

// Writes to fd 1, retrying on EINTR and carrying on after a partial write; any other error, or a
// write of zero bytes, ends the loop and the rest of the line is lost.
void write_all(const char* p, std::size_t left) {
    std::lock_guard lock(WRITE_MUTEX);
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
    fmt::memory_buffer out;
    append_head(out, when, level, target, colour);
    out.append(message);
    out.push_back('\n');
    return fmt::to_string(out);
}

// Only the first call wins the compare-exchange; a losing call's Installed is freed by the
// unique_ptr and false is returned.
bool install(Filter filter, bool colour) {
    auto fresh = std::make_unique<Installed>(Installed{filter, colour, filter.most_verbose()});
    const Installed* expected = nullptr;
    if (!INSTALLED.compare_exchange_strong(expected, fresh.get())) return false;
    fresh.release();  // lives for the rest of the process
    return true;
}

bool install_from_env(EnvLookup lookup) {
    auto no_color = lookup("NO_COLOR");
    // Colour is turned off only by a NO_COLOR value that is non-empty and valid UTF-8.
    bool colour = !no_color || no_color->empty() || !valid_utf8(*no_color);
    std::vector<std::string> complaints;
    Filter filter;
    // A missing or non-UTF-8 TWC_LOG keeps the default filter: base error, no directives.
    // Complaints go straight to fd 2 because no logger is installed yet.
    if (auto spec = lookup("TWC_LOG"); spec && valid_utf8(*spec)) filter = parse_filter(*spec, &complaints);
    for (const auto& c : complaints) {
        std::string line = c + "\n";
        [[maybe_unused]] auto r = ::write(2, line.data(), line.size());
    }
    return install(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) {
    const Installed* in = INSTALLED.load(std::memory_order_acquire);
    // The cheap rejections come first: no logger, a level louder than any the filter allows, or
    // off as the line's level.
    if (!in || level > in->most_verbose || level == Level::off) return false;
    return level <= in->filter.level_for(target);
}

// The buffer belongs to the thread and is cleared on each call, so a line must be ended before the
// same thread begins another; without a logger the head is written without colour.
fmt::memory_buffer& begin_line(Level level, std::string_view target) {
    thread_local fmt::memory_buffer line;
    line.clear();
    const Installed* in = INSTALLED.load(std::memory_order_acquire);
    append_head(line, std::chrono::system_clock::now(), level, target, in && in->colour);
    return line;
}

void end_line(fmt::memory_buffer& line) {
    line.push_back('\n');
    write_all(line.data(), line.size());
    // A rare long line must not keep its memory in every thread that once wrote one.
    if (line.capacity() > 65536) line = fmt::memory_buffer();
}

void write(Level level, std::string_view target, std::string_view message) {
    const Installed* in = INSTALLED.load(std::memory_order_acquire);
    // The level filter is not applied here, only the check that a logger is installed.
    if (!in) return;
    fmt::memory_buffer& line = begin_line(level, target);
    line.append(message);
    end_line(line);
}

}  // namespace tarnwick::log
