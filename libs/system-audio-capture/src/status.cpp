/*
 * Decides whether a name contains one of several patterns, ignoring case.
 */
#include "system_audio_capture/status.hpp"

#include "vlmx/text.hpp"

namespace system_audio_capture::status {

bool matches_any(std::string_view name, std::span<const std::string> patterns) {
    const std::string lowered = vlmx::to_lower(name);
    for (const std::string& pattern : patterns) {
        // An empty pattern would be found in every name, so it is skipped.
        if (pattern.empty()) continue;
        if (lowered.find(vlmx::to_lower(pattern)) != std::string::npos) return true;
    }
    return false;
}

}  // namespace system_audio_capture::status
