// What the running engine's room needs from the settings.
#pragma once
#include <expected>

#include "audio_engine/engine.hpp"
#include "session/error.hpp"
#include "session/room_settings.hpp"

namespace session::engine_glue {

// Switches a room that this computer hosts to `mode`: true when switched,
// false when the engine runs no room or is not its host.
std::expected<bool, error::SessionError> apply_room_mode(audio_engine::engine::Engine& engine,
                                                         room_settings::RoomModeSetting mode);

}  // namespace session::engine_glue
