// Logging facade: warnings and errors go to standard error as one line each,
// "[level] source: message"; information and debug lines are dropped.
// Never call it from a device callback or the per-hop path.
#pragma once
#include <fmt/format.h>

#include <string_view>

namespace vlmx::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3 };

std::string_view level_text(Level level);

// Where printed lines go. The default writes to standard error.
using Sink = void (*)(Level level, std::string_view source, std::string_view message);

// Replaces the sink (for tests); returns the previous one. Not thread-safe
// against concurrent logging: set it before the threads that log start.
Sink set_sink(Sink sink);

// Writes one line if the level is printed (Error or Warn).
void write(Level level, std::string_view source, std::string_view message);

template <typename... Args>
void error(std::string_view source, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Error, source, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(std::string_view source, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Warn, source, fmt::format(format, std::forward<Args>(args)...));
}

// Information and debug lines are not printed; their arguments are not formatted.
template <typename... Args>
void info(std::string_view, fmt::format_string<Args...>, Args&&...) {}

template <typename... Args>
void debug(std::string_view, fmt::format_string<Args...>, Args&&...) {}

}  // namespace vlmx::log
