// The room part of an engine configuration: which role this computer plays,
// the room's rate and delays, and the devices of the speaker playback.
// Filled by the settings glue and the controller; copied freely (the
// built-in-microphone flag stays shared between the copies).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "room/secret.hpp"

namespace audio_engine::room {

using ::room::secret::SocketAddress;

namespace role {
struct Host {
    std::uint8_t mode = 0;  // 0 singleAudio, 1 speakerTiles; the wire value is this + 1
    std::optional<::room::secret::RoomCode> code;
};
struct Member {
    SocketAddress host;
    ::room::secret::RoomCode code;
    std::optional<::room::secret::Fingerprint> fingerprint;  // from an invite link
};
}  // namespace role
using RoomRole = std::variant<role::Host, role::Member>;

struct RoomEngineConfig {
    std::string display_name;
    std::optional<std::string> room_name;       // host: shown to others; blank = the display name
    std::optional<std::string> speaker_device;  // speakerTiles loudspeaker; none = default output
    std::optional<std::string> meeting_device;  // meeting-audio input; none = the speaker return
    SocketAddress bind;
    // Set by the controller while the built-in microphone is busy elsewhere.
    std::shared_ptr<std::atomic<bool>> raw_mic_busy = std::make_shared<std::atomic<bool>>(false);
    RoomRole role;
    std::uint32_t sample_rate = 16000;
    float member_echo_delay_ms = 70.0f;
    float reference_lead_ms = 40.0f;
    bool announce = false;

    static RoomEngineConfig with_role(std::string display_name, const SocketAddress& bind, RoomRole role) {
        RoomEngineConfig config;
        config.display_name = std::move(display_name);
        config.bind = bind;
        config.role = std::move(role);
        return config;
    }
    bool is_host() const { return std::holds_alternative<role::Host>(role); }
};

}  // namespace audio_engine::room
