/*
 * Turns each kind of start failure into one line of text, adding the path and the underlying error
 * where the kind carries them.
 */
#include "audio_recorder/error.hpp"

#include <vlmx/overload.hpp>

namespace audio_recorder {

std::string RecorderError::message() const {
    // There is no catch-all handler, so a new alternative in Kind fails to compile until it gets
    // its own text here.
    return std::visit(
        vlmx::Overload{
            [](const NoPath&) {
                return std::string("no recording path given: at least one of original/processed is required");
            },
            [](const Exists& e) {
                return fmt::format("refusing to overwrite existing file {}", e.path.string());
            },
            [](const Create& e) { return fmt::format("cannot create {}: {}", e.path.string(), e.os_error); },
            [](const Header& e) {
                return fmt::format("cannot write WAV header for {}: {}", e.path.string(), e.wav_error);
            },
            [](const Spawn& e) { return fmt::format("cannot start writer thread: {}", e.os_error); },
        },
        kind_);
}

}  // namespace audio_recorder
