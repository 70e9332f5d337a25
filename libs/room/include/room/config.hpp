// The settings record shared by the room's host and member cores and the
// components they build.
#pragma once
#include <cstdint>
#include <expected>

#include "room/error.hpp"

namespace room::config {

struct RoomConfig {
    std::uint32_t sample_rate = 48000;       // R: 16000, 32000 or 48000
    float jitter_target_ms = 20.0f;          // jitter-buffer target depth
    float jitter_max_ms = 120.0f;            // jitter-buffer maximum depth (the buffer stops at 100 ms)
    float reference_lead_ms = 40.0f;         // delay of the host's own copy of the playback
    std::uint32_t probe_interval_ms = 500;   // member: clock-probe period
    std::uint32_t member_timeout_ms = 1500;  // host: a silent member is disconnected after this
    std::uint32_t floor_stale_ms = 500;      // member: the host's floor decision goes stale after this
    float gate_lookahead_ms = 40.0f;         // delay line of every microphone gate
    bool adaptive_jitter = true;
    bool own_floor_fallback = false;  // member: may decide its own floor while the host's is stale

    // The Config error with the first check that fails; the other fields are not checked.
    static std::expected<void, error::Error> validate(const RoomConfig& config);
};

}  // namespace room::config
