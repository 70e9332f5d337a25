// What the running engine's room needs from the settings: the room part of
// an engine configuration for a host or a member, and switching the mode of
// a room this computer hosts. Runs on the caller's thread; keeps no state.
#pragma once
#include <expected>
#include <string_view>
#include <utility>

#include "audio_engine/engine.hpp"
#include "audio_engine/room/config.hpp"
#include "room/secret.hpp"
#include "session/error.hpp"
#include "session/join_target.hpp"
#include "session/room_settings.hpp"

namespace session::engine_glue {

// The part shared by host and member: the room rate, the display name (the
// computer's name when blank) and the loudspeaker.
void base(const room_settings::RoomSettings& settings, std::string_view computer_name,
          audio_engine::room::RoomEngineConfig& config);

// A host's room on `local` (this computer's address) with a new room code.
std::expected<std::pair<audio_engine::room::RoomEngineConfig, ::room::secret::RoomCode>, error::SessionError>
host_room_config(const room_settings::RoomSettings& settings, std::string_view computer_name,
                 const ::room::secret::SocketAddress& local);

// A member's room joining `target` from `local`; it never names a loudspeaker.
std::expected<audio_engine::room::RoomEngineConfig, error::SessionError> member_room_config(
    const room_settings::RoomSettings& settings, std::string_view computer_name,
    const room_settings::JoinTarget& target, const ::room::secret::SocketAddress& local);

// Switches a room that this computer hosts to `mode`: true when switched,
// false when the engine runs no room or is not its host.
std::expected<bool, error::SessionError> apply_room_mode(audio_engine::engine::Engine& engine,
                                                         room_settings::RoomModeSetting mode);

}  // namespace session::engine_glue
