// What the processing thread publishes about a room every tenth hop, through
// a lock-free ring of four records, for the status snapshot.
#pragma once
#include <cstdint>
#include <type_traits>
#include <variant>

#include "echo_cancellation/canceller.hpp"
#include "room/features.hpp"
#include "room/host.hpp"
#include "room/member.hpp"

namespace audio_engine::room {

struct HostTelemetryRecord {
    ::room::host::HostTelemetry core;
    echo_cancellation::canceller::EchoStats echo{};  // zeros when the pipeline has none
    bool route_active = false;                       // the processing thread holds the speaker converters
    bool raw_mic_busy = false;
};

struct MemberTelemetryRecord {
    ::room::member::MemberStats stats;
    ::room::features::Features own;  // of this computer's microphone
    echo_cancellation::canceller::EchoStats echo{};
    std::uint16_t node_mask = 0;  // the last one received from the host
    std::uint8_t node_id = 0;
    bool gate_open = false;
    std::uint8_t mode = 1;  // wire value
    bool raw_mic_busy = false;
    bool playing = false;  // the host's playback buffer plays
};

using DspTelemetry = std::variant<std::monostate, HostTelemetryRecord, MemberTelemetryRecord>;
static_assert(std::is_trivially_copyable_v<DspTelemetry>);

inline constexpr std::size_t kTelemetrySlots = 4;

}  // namespace audio_engine::room
