// The process-wide logger: filter directives, line layout and the logging macros.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <utility>

namespace tarnwick::log {

enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Directive {
    std::string target;  // empty: applies to every target
    Level level = Level::error;
};

struct Filter {
    Level base = Level::error;
    std::vector<Directive> directives;  // target directives only

    // The most verbose level the filter lets through for `target` (longest matching prefix wins).
    Level level_for(std::string_view target) const;
    Level most_verbose() const;
};

// Parses the filter variable's value. Bad directives are reported through `complain`
// ("ignoring `{}`: {}") and skipped; no valid directive leaves the error-only filter.
Filter parse_filter(std::string_view spec, std::vector<std::string>* complaints);

// "2024-05-01 13:04:05.123 ERROR tarnwick::redis: message\n", with colours when asked.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour);

// Installs the process-wide logger. Returns false when one is installed already.
bool install(Filter filter, bool colour);

// Reads the filter (`TWC_LOG`) and `NO_COLOR` through `lookup`, reports bad directives on stderr
// and installs the logger.
using EnvLookup = std::optional<std::string> (*)(const char*);
bool install_from_env(EnvLookup lookup);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The pieces of a line written by the macros, so that the message is formatted once, straight
// into the line: begin_line returns this thread's line buffer holding the stamp, level and target;
// end_line adds the line end and writes it.
fmt::memory_buffer& begin_line(Level level, std::string_view target);
void end_line(fmt::memory_buffer& line);

template <class... Args>
void write_formatted(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer& line = begin_line(level, target);
    fmt::format_to(fmt::appender(line), format, std::forward<Args>(args)...);
    end_line(line);
}

}  // namespace tarnwick::log

// The level is checked before anything is formatted: a line filtered out costs one atomic load
// and a comparison (a directive list is searched only when it could let the line through).
#define TWC_LOG(level_, target_, ...)                                                                                  \
    do {                                                                                                               \
        if (::tarnwick::log::enabled(level_, target_)) ::tarnwick::log::write_formatted(level_, target_, __VA_ARGS__); \
    } while (0)
#define LOG_ERROR(target_, ...) TWC_LOG(::tarnwick::log::Level::error, target_, __VA_ARGS__)
#define LOG_INFO(target_, ...) TWC_LOG(::tarnwick::log::Level::info, target_, __VA_ARGS__)
#define LOG_DEBUG(target_, ...) TWC_LOG(::tarnwick::log::Level::debug, target_, __VA_ARGS__)
#define LOG_TRACE(target_, ...) TWC_LOG(::tarnwick::log::Level::trace, target_, __VA_ARGS__)
