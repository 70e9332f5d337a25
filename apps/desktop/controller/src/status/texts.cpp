/*
 * Builds the sentences shown for warnings and errors, wrapping the reason it is given and adding
 * advice or clearer wording in a few known cases.
 */
#include "controller/status/texts.hpp"

#include <fmt/format.h>

#include "vlmx/text.hpp"

namespace controller {

// index counts from 0 but the text counts from 1, so index 0 is named layer 1.
std::string left_out_warning(std::uint64_t index, std::string_view reason) {
    return fmt::format("Background layer {} was left out: {}", index + 1, reason);
}

std::string recording_stopped_warning(std::string_view error) {
    return fmt::format("The recording stopped: {}", error);
}

std::string start_error_text(std::string_view error) {
    auto text = fmt::format("Could not start the audio engine: {}", error);
    const auto lower = vlmx::to_lower(error);
    // The search runs on a lowercased copy while the message keeps the original spelling. Stopping
    // at the first hit adds the hint once, even for "Permission denied", which matches two words.
    for (const std::string_view word : {"permission", "denied", "not authorized"}) {
        if (lower.find(word) != std::string::npos) {
            text += " If your system asked for microphone access, allow it in its privacy settings.";
            break;
        }
    }
    return text;
}

std::string session_error_text(const session::error::SessionError& error) {
    using E = session::error::SessionError;
    // Two kinds of error get their own wording here; the rest fall through to the error's own
    // message.
    if (const auto* invalid = error.get<E::InvalidPresetName>()) {
        return fmt::format("Invalid preset name: {}.", invalid->reason);
    }
    if (const auto* missing = error.get<E::NoSuchPreset>()) {
        return fmt::format("Preset '{}' was not found.", missing->name);
    }
    return error.message();
}

}  // namespace controller
