#include "session/engine_glue.hpp"

namespace session::engine_glue {

std::expected<bool, error::SessionError> apply_room_mode(audio_engine::engine::Engine& engine,
                                                         room_settings::RoomModeSetting mode) {
    if (!engine.status().room) return false;
    auto switched = engine.room_set_mode(mode == room_settings::RoomModeSetting::SpeakerTiles);
    if (switched) return true;
    // The room's status carries no role here: the engine's own answer tells
    // a member (or a room already gone) from a real failure.
    const auto& kind = switched.error().kind();
    if (std::holds_alternative<audio_engine::error::EngineError::NotRoomHost>(kind) ||
        std::holds_alternative<audio_engine::error::EngineError::NotInRoom>(kind)) {
        return false;
    }
    return std::unexpected(error::SessionError::engine(switched.error()));
}

}  // namespace session::engine_glue
