// What the control side knows without asking the processing thread: its
// copy of every control it sent (ControlState), the status snapshot that
// Engine::status builds from the shared record, and the final summary of
// Engine::stop.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_core/pipeline/controls.hpp"
#include "audio_core/pipeline/types.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/room/status.hpp"
#include "audio_engine/shared.hpp"
#include "diagnostics/metrics.hpp"
#include "diagnostics/usage.hpp"
#include "voice_enhancement/settings.hpp"

namespace audio_engine::status {

struct LayerState {
    std::string name;
    std::string label;
    std::uint64_t slot = 0;
    float gain = 0.0f;  // linear
    bool muted = false;
    friend bool operator==(const LayerState&, const LayerState&) = default;
};

// The control values as last sent (the pipeline's own rule applied to each
// change), the layers and the mode the switches amount to.
struct ControlState : audio_core::pipeline::ControlValues {
    std::vector<LayerState> layers;  // ordered by slot, one per slot at most
    audio_core::pipeline::PipelineMode mode;

    // Replaces the layer in the same slot or inserts it in slot order.
    void put_layer(LayerState layer);
    // Mirrors one sent change, then derives the mode from the switches.
    void mirror(const audio_core::pipeline::PipelineChange& change);
    void derive_mode();
};

struct Running {};
struct Stopped {};
struct Failed {
    std::string text;
};
using EngineState = std::variant<Running, Stopped, Failed>;

struct DeviceStatus {
    std::string name;
    std::optional<std::uint32_t> buffer;
    std::uint32_t rate = 0;
    std::uint32_t callback_frames = 0;
    std::uint16_t channels = 0;
};

struct RecoveryStatus {
    std::string device;
    std::uint64_t since_ms = 0;
    std::uint32_t attempts = 0;
    bool fallback_used = false;
};

struct EchoStatus {
    std::string reference_detail;
    std::string reference_device;
    std::uint64_t reference_underruns = 0;
    std::uint64_t reference_resets = 0;
    double reference_drift_ppm = 0.0;
    double reference_lag_ms = 0.0;
    double latency_ms = 0.0;
    float strength = 0.5f;
    std::uint32_t reference_rate_hz = 0;
    float erle_db = 0.0f;
    float delay_ms = 0.0f;
    float drift_ppm = 0.0f;
    bool enabled = false;
    bool available = false;
    bool reference_silent = false;
    bool delay_found = false;
    bool double_talk = false;
    bool converged = false;
    bool signal_active = false;
    shared::ReferenceState reference = shared::ReferenceState::Idle;
};

// The room part of a status.
using RoomStatus = audio_engine::room::RoomStatus;

// Latency parts, in this order, in ms.
enum LatencyPart : std::size_t {
    kInputBuffer = 0,
    kInputResampler,
    kFraming,
    kInputBacklog,
    kModelAndLimiter,
    kOutputCushion,
    kOutputWait,
    kOutputBuffer,
};

struct EngineStatus {
    EngineState state = Running{};
    DeviceStatus input;
    DeviceStatus output;
    std::uint64_t hop = 0;
    std::optional<std::string> model;
    std::uint8_t suppressor_state = 0;
    std::optional<std::string> suppressor_error;
    std::uint64_t suppressor_errors = 0;
    ControlState controls;
    EchoStatus echo;
    std::vector<std::string> warnings;
    std::optional<RecoveryStatus> recovery;
    std::uint64_t recoveries = 0;
    std::optional<RoomStatus> room;
    bool simulated = false;
    bool recording = false;
    std::optional<bool> realtime;
    bool ducking_active = false;
    bool speech_active = false;  // the last hop's speech decision
    float voice_gain_reduction_db = 0.0f;
    float agc_gain_db = 0.0f;
    float limiter_gain_reduction_db = 0.0f;
    float speech_level_db = -120.0f;
    float input_peak = 0.0f;
    float output_peak = 0.0f;
    std::uint64_t speech_hops = 0;
    std::uint64_t hot_input_hops = 0;
    std::uint64_t clip_events = 0;
    std::uint64_t output_hops = 0;
    std::array<double, 8> latency{};
    double latency_ms = 0.0;
    double echo_delay_ms = 0.0;
    double reference_latency_ms = 0.0;
    double lead_excess_ms = 0.0;
    std::uint32_t reference_buffer_frames = 0;
    std::uint64_t input_trims = 0;
    std::uint64_t passes = 0;
    std::uint64_t input_trimmed_samples = 0;
    std::uint64_t output_fill_trims = 0;
    double output_trimmed_ms = 0.0;
    std::uint64_t input_overflow_samples = 0;
    std::uint64_t output_underrun_samples = 0;
    std::uint64_t output_overflow_samples = 0;
    std::uint64_t input_xruns = 0;
    std::uint64_t output_xruns = 0;
    double drift_ppm = 0.0;
    double output_fill_ms = 0.0;

    bool running() const { return std::holds_alternative<Running>(state); }
    // The failure text of a Failed state.
    std::optional<std::string> failure() const;
};

struct EngineSummary {
    EngineStatus status;
    std::optional<recording::RecordingSummary> recording;
    std::optional<std::string> failure;
    diagnostics::MetricsSnapshot metrics;
    diagnostics::UsageSample usage;
};

// What the latency parts are computed from; split out of Engine::status so
// that the arithmetic can be checked on its own.
struct LatencyInputs {
    double input_callback = 0.0;   // c_in, frames
    double output_callback = 0.0;  // c_out, frames
    std::uint32_t input_rate = 0;
    std::uint32_t output_rate = 0;
    std::uint64_t hop = 0;
    std::uint64_t input_resampler_delay = 0;  // 48 kHz samples
    std::uint64_t output_resampler_delay = 0;
    std::uint64_t pipeline_latency = 0;
    std::uint64_t output_latency = 0;
    double input_fill_avg = 0.0;
    double output_fill_avg = 0.0;
};

std::array<double, 8> latency_parts(const LatencyInputs& in);

// A device's callback length for the latency: the smoothed average cut to
// whole frames when there is one, else the last callback, else the buffer.
double callback_length(double avg, std::uint32_t last, std::uint32_t buffer) noexcept;

// What the processing thread publishes for the latency, beside the facts of
// the opened devices.
struct LatencyReadings {
    double input_callback_avg = 0.0;  // frames, 0 until known
    double output_callback_avg = 0.0;
    std::uint32_t input_last_callback = 0;
    std::uint32_t output_last_callback = 0;
    std::uint64_t pipeline_latency = 0;  // 48 kHz samples
    std::uint64_t output_latency = 0;    // 48 kHz samples
    double input_fill_avg = 0.0;         // device samples
    double output_fill_avg = 0.0;
};

LatencyInputs latency_inputs(const devices::Ready& ready, const LatencyReadings& readings) noexcept;

// The end-to-end latency: the sum of the parts.
double latency_ms(const std::array<double, 8>& parts) noexcept;

}  // namespace audio_engine::status
