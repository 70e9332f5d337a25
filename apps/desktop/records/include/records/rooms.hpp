// Room records: a room found on the network and the status of the room this
// computer is in, with its members, network and playback figures.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/choices.hpp"
#include "records/json_writer.hpp"

namespace api {

// A room that ended in a known way, such as HostGone or WrongCode, has its own value apart from
// the general Failed, so a reader can tell the cases apart without parsing a message.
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
enum class RoomDiscovery : std::uint8_t { Off = 0, Announcing = 1, Unavailable = 2 };

// Returns a view, so the text behind it has to outlive the call. A new enumerator needs its own
// text in the definition.
std::string_view to_text(RoomLinkState state);
std::string_view to_text(RoomDiscovery discovery);

struct FoundRoom {
    std::string name;
    std::string address;
    RoomMode mode = RoomMode::SingleAudio;
    std::uint32_t members = 0;
    // The fixed width keeps leading zeros: 6699 is written as "00001a2b".
    std::uint32_t room_id = 0;  // written as 8 lower-case hex digits

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const FoundRoom&, const FoundRoom&) = default;
};

// One entry of RoomStatus::members. It has write but no to_json, because it is encoded into the
// writer of the record that holds it.
struct RoomMember {
    std::uint32_t id = 0;
    std::string name;
    bool is_self = false;
    bool is_host = false;
    bool connected = false;
    // Levels start at -120 dB, not 0, since 0 dB would read as a loud signal before anything was
    // measured.
    double level_db = -120.0;
    double noise_floor_db = -120.0;
    bool voice = false;
    bool floor = false;
    // Absent means there is no figure, which differs from 0 dB, a real gain that changes nothing.
    // The same holds for erle_db.
    std::optional<double> mix_gain_db;
    std::optional<double> erle_db;
    double loss_percent = 0.0;
    double jitter_ms = 0.0;
    bool raw_mic_busy = false;

    void write(JsonWriter& w) const;
    friend bool operator==(const RoomMember&, const RoomMember&) = default;
};

struct RoomNet {
    double tx_kbps = 0.0;
    double rx_kbps = 0.0;
    double loss_percent = 0.0;
    double jitter_ms = 0.0;
    // Empty while there is no round-trip figure, so that a missing one is not shown as 0 ms.
    std::optional<double> rtt_ms;
    std::uint64_t wrong_code_attempts = 0;
    std::uint64_t dropped_packets = 0;

    void write(JsonWriter& w) const;
    friend bool operator==(const RoomNet&, const RoomNet&) = default;
};

struct RoomPlayback {
    std::optional<double> removal_db;
    std::optional<double> delay_ms;
    bool ducking = false;
    bool routing = false;

    void write(JsonWriter& w) const;
    friend bool operator==(const RoomPlayback&, const RoomPlayback&) = default;
};

// Gathers the room's parts into one value. The defaulted comparison covers every field and
// compares doubles exactly, so a small move in one member's level makes two statuses unequal.
struct RoomStatus {
    RoomRole role = RoomRole::None;
    RoomMode mode = RoomMode::SingleAudio;
    RoomLinkState state = RoomLinkState::Starting;
    std::string room_name;
    std::string display_name;
    // Optional because 0 is also the default member id and could not stand for "none yet".
    std::optional<std::uint32_t> node_id;
    std::optional<std::string> host_address;
    std::optional<std::string> code;
    std::optional<std::string> invite;
    std::optional<std::string> fingerprint;
    std::vector<RoomMember> members;
    bool floor_held = false;
    bool raw_mic_busy = false;
    std::vector<std::string> warnings;
    RoomNet net;
    // The whole group may be absent, and when it is present its two figures may still be missing
    // one by one.
    std::optional<RoomPlayback> playback;
    RoomDiscovery discovery = RoomDiscovery::Off;

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const RoomStatus&, const RoomStatus&) = default;
};

}  // namespace api
