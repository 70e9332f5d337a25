/*
 * Translates room settings into the engine's room configuration, for a host or for a member, and
 * passes a change of room mode to a running engine. Both roles go the same way: check the address
 * and settings, build the config with its role, then let base fill in the shared fields. Refusals
 * come back as Invalid errors with text meant for the user.
 */
#include "session/engine_glue.hpp"

#include <string>

#include "vlmx/text.hpp"

namespace session::engine_glue {
namespace {

using audio_engine::room::RoomEngineConfig;

constexpr std::string_view kNeedsLanAddress =
    "The room needs this computer's address on your local network (private, link-local or loopback), not a "
    "public or unspecified one.";
constexpr std::string_view kNeedsHost =
    "Enter the host's address (for example 192.168.1.20:47600) or use the invite link.";

error::SessionError invalid(std::string message) { return error::SessionError::Invalid{std::move(message)}; }

// A name of only spaces counts as none and gives the computer's name; " Ann " becomes "Ann".
std::string display_name(const room_settings::RoomSettings& settings, std::string_view computer_name) {
    const std::string_view trimmed = vlmx::trim_white_space(settings.display_name);
    return std::string(trimmed.empty() ? computer_name : trimmed);
}

// The checks both roles make first, in this order.
std::expected<void, error::SessionError> check(const room_settings::RoomSettings& settings,
                                               const ::room::secret::SocketAddress& local) {
    // The address goes first, so when both it and the settings are wrong, the user reads about the
    // address.
    if (!room_settings::is_lan_socket(local)) return std::unexpected(invalid(std::string(kNeedsLanAddress)));
    if (auto valid = settings.validate(); !valid) return std::unexpected(invalid(valid.error()));
    return {};
}

}  // namespace

// Writes only the fields both roles share and leaves the role and local address from with_role
// alone.
void base(const room_settings::RoomSettings& settings, std::string_view computer_name,
          RoomEngineConfig& config) {
    config.sample_rate = settings.sample_rate_hz;
    config.display_name = display_name(settings, computer_name);
    config.speaker_device = settings.speaker_device;
}

std::expected<std::pair<RoomEngineConfig, ::room::secret::RoomCode>, error::SessionError> host_room_config(
    const room_settings::RoomSettings& settings, std::string_view computer_name,
    const ::room::secret::SocketAddress& local) {
    if (auto checked = check(settings, local); !checked) return std::unexpected(checked.error());
    // Each call makes a new code. The role takes a copy and the caller gets the other, to show to
    // the people who will join.
    auto code = ::room::secret::RoomCode::generate();
    auto config = RoomEngineConfig::with_role(
        display_name(settings, computer_name), local,
        audio_engine::room::role::Host{static_cast<std::uint8_t>(settings.mode), code});
    base(settings, computer_name, config);
    return std::pair{std::move(config), std::move(code)};
}

std::expected<RoomEngineConfig, error::SessionError> member_room_config(
    const room_settings::RoomSettings& settings, std::string_view computer_name,
    const room_settings::JoinTarget& target, const ::room::secret::SocketAddress& local) {
    if (auto checked = check(settings, local); !checked) return std::unexpected(checked.error());
    // A bare room code without a typed address passes parse_join_target with no host, so this is
    // where it is turned down.
    if (!target.host) return std::unexpected(invalid(std::string(kNeedsHost)));
    auto config = RoomEngineConfig::with_role(
        display_name(settings, computer_name), local,
        audio_engine::room::role::Member{*target.host, target.code, target.fingerprint});
    base(settings, computer_name, config);
    // Must come after base, which copies the speaker device from the settings; the other way round
    // a member would end up with one.
    config.speaker_device.reset();
    return config;
}

// True means the mode was switched and false that there was nothing here to switch; only a real
// failure is an error.
std::expected<bool, error::SessionError> apply_room_mode(audio_engine::engine::Engine& engine,
                                                         room_settings::RoomModeSetting mode) {
    // Spares the call when no room is open. The room can still close before the next line, which
    // the NotInRoom test below covers.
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
