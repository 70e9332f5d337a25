// The picture of a running room that the control side hands out: role, mode,
// state, one row per computer, the network figures, the host's speaker
// playback and the warnings for the user, newest first.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio_engine::room {

enum class RoomLinkState : std::uint8_t {
    Starting = 0,
    Active = 1,
    Connecting = 2,
    Reconnecting = 3,
    HostGone = 4,
    WrongCode = 5,
    Failed = 6,
    Closed = 7,
};

struct RoomMemberStatus {
    std::string name;
    std::uint32_t id = 0;
    bool is_self = false;
    bool is_host = false;
    bool connected = false;
    float level_db = -120.0f;
    float noise_floor_db = -120.0f;
    bool voice = false;
    bool floor = false;
    std::optional<float> mix_gain_db;
    std::optional<float> erle_db;
    float loss_percent = 0.0f;
    float jitter_ms = 0.0f;
    bool raw_mic_busy = false;
    friend bool operator==(const RoomMemberStatus&, const RoomMemberStatus&) = default;
};

struct RoomNetStatus {
    float tx_kbps = 0.0f;
    float rx_kbps = 0.0f;
    float loss_percent = 0.0f;
    float jitter_ms = 0.0f;
    std::optional<float> rtt_ms;
    std::uint64_t wrong_code_attempts = 0;
    std::uint64_t dropped_packets = 0;
    friend bool operator==(const RoomNetStatus&, const RoomNetStatus&) = default;
};

struct RoomPlaybackStatus {
    std::optional<float> removal_db;
    std::optional<float> delay_ms;
    bool ducking = false;
    bool routing = false;
    friend bool operator==(const RoomPlaybackStatus&, const RoomPlaybackStatus&) = default;
};

struct RoomStatus {
    std::uint8_t role = 0;  // 1 host, 2 member
    std::uint8_t mode = 0;  // 0 singleAudio, 1 speakerTiles
    RoomLinkState state = RoomLinkState::Starting;
    std::string room_name;
    std::string display_name;
    std::optional<std::uint32_t> node_id;
    std::optional<std::string> host_address;
    std::optional<std::string> code;
    std::optional<std::string> invite;
    std::optional<std::string> fingerprint;
    std::vector<RoomMemberStatus> members;
    bool floor_held = false;
    bool raw_mic_busy = false;
    std::vector<std::string> warnings;
    RoomNetStatus net;
    std::optional<RoomPlaybackStatus> playback;
    std::uint8_t discovery = 0;  // 0 off, 1 announcing, 2 unavailable
};

}  // namespace audio_engine::room
