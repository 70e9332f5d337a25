/*
 * Checks a device's name and description against the configured patterns, and words the refusal
 * for one that matches.
 */
#include "own_outputs.hpp"

#include <fmt/format.h>

#include "system_audio_capture/status.hpp"
#include "vlmx/text.hpp"

namespace system_audio_capture {

bool is_excluded_output(std::string_view name, std::string_view description,
                        std::span<const std::string> patterns) {
    return status::matches_any(name, patterns) || status::matches_any(description, patterns);
}

std::string excluded_message(std::string_view name, std::string_view description) {
    // The description is quoted when there is one; the server's own name stands in when it is
    // empty.
    return fmt::format("output device {} is excluded from capture (it carries our own processed microphone)",
                       vlmx::quoted(description.empty() ? name : description));
}

}  // namespace system_audio_capture
