/*
 * Gives each engine message a number by its kind.
 */
#include "message.hpp"

namespace audio_engine::message {

std::uint8_t EngineMsg::tag() const {
    if (const auto* control = std::get_if<Control>(&body))
        return audio_core::pipeline::change_tag(control->change);
    // StartRecording has index 1, giving 14; Shutdown has index 5, giving 18.
    return static_cast<std::uint8_t>(13 + body.index());
}

}  // namespace audio_engine::message
