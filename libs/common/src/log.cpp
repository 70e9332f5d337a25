/*
 * Lets only errors and warnings through and hands them to the sink held in one atomic pointer, at
 * first the one that writes to standard error.
 */
#include "vlmx/log.hpp"

#include <atomic>
#include <cstdio>

namespace vlmx::log {
namespace {

void stderr_sink(Level level, std::string_view source, std::string_view message) {
    // One fputs per line so that lines from several threads never interleave.
    std::string line = fmt::format("[{}] {}: {}\n", level_text(level), source, message);
    std::fputs(line.c_str(), stderr);
}

std::atomic<Sink> current_sink{&stderr_sink};

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
    }
    // Reached only by a value outside the enumeration.
    return "ERROR";
}

// Null restores the default sink, so the pointer is never null and write() can call it unchecked.
Sink set_sink(Sink sink) { return current_sink.exchange(sink ? sink : &stderr_sink); }

void write(Level level, std::string_view source, std::string_view message) {
    if (level != Level::Error && level != Level::Warn) return;
    current_sink.load(std::memory_order_acquire)(level, source, message);
}

}  // namespace vlmx::log
