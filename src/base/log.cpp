// Logger implementation: each line is written whole, so concurrent lines never interleave.
#include "base/log.hpp"

#include "base/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

namespace tarnwick::log {
namespace {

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

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-';
    });
}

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

struct Installed {
    Filter filter;
    bool colour;
    Level most_verbose;
};

std::atomic<const Installed*> INSTALLED{nullptr};
// A write(2) to a pipe is atomic only up to PIPE_BUF (4 KiB); a longer line goes out in
// pieces, which another thread's line must not get between.
std::mutex WRITE_MUTEX;

}  // namespace

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives)
        if (target_matches(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    return best ? best->level : base;
}

Level Filter::most_verbose() const {
    Level most = base;
    for (const auto& d : directives) most = std::max(most, d.level);
    return most;
}

Filter parse_filter(std::string_view spec, std::vector<std::string>* complaints) {
    Filter filter;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view raw = spec.substr(0, comma);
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

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
    using namespace std::chrono;
    auto since = when.time_since_epoch();
    auto secs = floor<seconds>(since);
    auto millis = duration_cast<milliseconds>(since - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string_view stamp_text(stamp, n);

    std::string_view name = "ERROR";
    std::string_view paint = "\x1b[31m";
    switch (level) {
        case Level::trace: name = "TRACE"; paint = "\x1b[35m"; break;
        case Level::debug: name = "DEBUG"; paint = "\x1b[34m"; break;
        case Level::info: name = " INFO"; paint = "\x1b[32m"; break;
        case Level::warn: name = " WARN"; paint = "\x1b[33m"; break;
        default: break;
    }
    if (!colour) return fmt::format("{}.{:03} {} {}: {}\n", stamp_text, millis, name, target, message);
    return fmt::format("\x1b[2m{}.{:03}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}\n", stamp_text,
                       millis, paint, name, target, message);
}

bool install(Filter filter, bool colour) {
    auto fresh = std::make_unique<Installed>(Installed{filter, colour, filter.most_verbose()});
    const Installed* expected = nullptr;
    if (!INSTALLED.compare_exchange_strong(expected, fresh.get())) return false;
    fresh.release();  // lives for the rest of the process
    return true;
}

bool install_from_env(EnvLookup lookup) {
    auto no_color = lookup("NO_COLOR");
    bool colour = !no_color || no_color->empty() || !valid_utf8(*no_color);
    std::vector<std::string> complaints;
    Filter filter;
    if (auto spec = lookup("TWC_LOG"); spec && valid_utf8(*spec)) filter = parse_filter(*spec, &complaints);
    for (const auto& c : complaints) {
        std::string line = c + "\n";
        [[maybe_unused]] auto r = ::write(2, line.data(), line.size());
    }
    return install(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) {
    const Installed* in = INSTALLED.load(std::memory_order_acquire);
    if (!in || level > in->most_verbose || level == Level::off) return false;
    return level <= in->filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const Installed* in = INSTALLED.load(std::memory_order_acquire);
    if (!in) return;
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message, in->colour);
    const char* p = line.data();
    std::size_t left = line.size();
    std::lock_guard lock(WRITE_MUTEX);
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace tarnwick::log
