// The one rule for the outputs the capture refuses, whichever sound server
// interface records them: those that carry our own processed microphone,
// named by the configured patterns (matched against the device's name and
// its description).
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace system_audio_capture {

bool is_excluded_output(std::string_view name, std::string_view description,
                        std::span<const std::string> patterns);

// Why such an output is not recorded.
std::string excluded_message(std::string_view name, std::string_view description);

}  // namespace system_audio_capture
