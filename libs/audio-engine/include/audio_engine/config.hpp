// What an engine is started with: the device choices, ring and fill sizes,
// drift loops, time-outs, recovery rules and the echo-reference settings,
// and for simulated devices their formats. Plain values, copied into the
// device openers; the engine itself keeps no copy.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_engine/room/config.hpp"
#include "audio_io/drift.hpp"
#include "audio_io/host.hpp"
#include "system_audio_capture/backend.hpp"

namespace audio_engine::config {

// A room the engine builds at launch.
using RoomEngineConfig = audio_engine::room::RoomEngineConfig;

struct EngineConfig {
    std::optional<std::string> input_device;   // absent: the system default input
    std::optional<std::string> output_device;  // absent: the system default output
    audio_io::host::AudioHost host = audio_io::host::AudioHost::Auto;
    std::optional<std::uint32_t> buffer_frames;  // absent: 256 in, 128 out
    std::optional<float> output_target_fill_ms;  // absent: derived from the output buffer
    float input_ring_ms = 500.0f;
    float output_ring_ms = 200.0f;
    // Room above the 1000 ppm a misbehaving microphone may be off: a loop
    // that needs all of its limit can no longer pull the fill back.
    audio_io::drift::DriftConfig output_drift{0.01, 1.0, 1.5, 1500.0};
    std::chrono::nanoseconds open_timeout = std::chrono::seconds(30);
    bool realtime = true;
    std::uint64_t warmup_hops = 24;
    float input_backlog_max_ms = 100.0f;
    float input_backlog_keep_ms = 20.0f;
    std::chrono::nanoseconds recovery_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds recovery_interval = std::chrono::seconds(1);
    std::uint32_t fallback_after_attempts = 3;
    bool input_fallback = true;
    bool output_fallback = false;
    // Whether our own devices (the virtual microphone, the speaker return,
    // monitors of our sinks) may be captured as the input.
    bool allow_feedback = false;
    std::shared_ptr<system_audio_capture::backend::ReferenceBackend> reference_backend;
    std::optional<std::uint32_t> reference_buffer_frames = 128;
    audio_io::drift::DriftConfig reference_drift{0.02, 1.0, 1.5, 1000.0};
    float reference_target_ms = 13.0f;
    float reference_headroom_ms = 100.0f;
    bool allow_permission_prompt = true;
    bool guard_default_output = true;
    float echo_lead_ms = 10.0f;
    std::optional<RoomEngineConfig> room;
};

// Simulated devices: the ordinary configuration plus the formats of the
// simulated microphone and output.
struct SimConfig {
    EngineConfig engine;
    std::uint32_t input_rate = 48000;
    std::uint32_t output_rate = 48000;
    std::uint32_t input_buffer_frames = 256;
    std::uint32_t output_buffer_frames = 128;
    std::uint16_t input_channels = 1;
    std::uint16_t output_channels = 1;
};

}  // namespace audio_engine::config
