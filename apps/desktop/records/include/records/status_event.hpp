// The "engine-status" payload: levels, gains, latency, performance, warnings,
// recovery, echo and room of the moment. Values arrive already rounded (the
// controller's status mapping does that); writing only encodes them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/choices.hpp"
#include "records/json_writer.hpp"
#include "records/recordings.hpp"
#include "records/rooms.hpp"
#include "records/warnings.hpp"

namespace api {

enum class NsStatus : std::uint8_t { Unavailable = 0, Bypassed = 1, WarmingUp = 2, Active = 3, Degraded = 4 };
enum class EchoReference : std::uint8_t {
    Idle = 0,
    Starting = 1,
    Active = 2,
    PermissionDenied = 3,
    Unsupported = 4,
    Failed = 5,
};

std::string_view to_text(NsStatus status);
std::string_view to_text(EchoReference reference);

// Has no write of its own, and neither does Recovery, so the record that holds them has to encode
// their fields. A field added here must be added there too.
struct LatencyPart {
    std::string label;
    double ms = 0.0;
    friend bool operator==(const LatencyPart&, const LatencyPart&) = default;
};

struct Recovery {
    std::uint64_t since_ms = 0;
    std::uint32_t attempts = 0;
    std::string device;
    bool fallback_used = false;
    friend bool operator==(const Recovery&, const Recovery&) = default;
};

// The echo part of StatusEvent, always present in it. Switched off is shown by enabled, not by
// leaving the record out, and enabled is kept apart from available.
struct EchoStatusEvent {
    bool enabled = false;
    bool available = false;
    double strength = 0.5;
    EchoReference reference = EchoReference::Idle;
    std::string reference_detail;
    std::string reference_device;
    std::uint32_t reference_rate_hz = 0;
    std::uint64_t reference_underruns = 0;
    std::uint64_t reference_resets = 0;
    // Parts per million: at 48000 Hz a drift of 50 ppm amounts to 2.4 samples each second.
    double reference_drift_ppm = 0.0;
    double reference_lag_ms = 0.0;
    bool reference_silent = false;
    double latency_ms = 0.0;
    double erle_db = 0.0;
    // The default 0.0 looks like a real delay, so read delay_found before using this value.
    double delay_ms = 0.0;
    bool delay_found = false;
    bool double_talk = false;
    bool converged = false;
    bool signal_active = false;

    void write(JsonWriter& w) const;
    friend bool operator==(const EchoStatusEvent&, const EchoStatusEvent&) = default;
};

// A default-made event describes a stopped engine with silent levels and zero counters. Equality
// is exact on every double, so it depends on the values having been rounded before they are stored
// here.
struct StatusEvent {
    EngineState state = EngineState::Stopped;
    std::optional<std::string> failure;
    // The levels start at -120 dB to read as silence, while the gains and reductions below start
    // at 0 dB, meaning no change.
    double input_peak_db = -120.0;
    double output_peak_db = -120.0;
    double raw_input_peak_db = -120.0;
    double input_speech_rms_db = -120.0;
    double agc_gain_db = 0.0;
    double limiter_gain_reduction_db = 0.0;
    MicLevel mic_level_warning = MicLevel::None;
    CallAppProblem call_app_problem = CallAppProblem::None;
    bool speech_active = false;
    NsStatus ns_status = NsStatus::Unavailable;
    std::uint64_t ns_errors = 0;
    std::optional<std::string> model;
    double voice_gain_reduction_db = 0.0;
    double latency_ms = 0.0;
    std::vector<LatencyPart> latency_parts;
    double frame_p50_ms = 0.0;
    double frame_p99_ms = 0.0;
    double real_time_factor = 0.0;
    double cpu_percent = 0.0;
    std::optional<double> memory_mb;
    std::uint64_t underruns = 0;
    std::uint64_t overruns = 0;
    std::uint64_t stalls = 0;
    double drift_ppm = 0.0;
    std::vector<std::string> warnings;
    bool master_muted = false;
    std::optional<RecordingState> recording;
    // Three cases: true, false, and empty when there is no answer to report. Testing only whether
    // it holds a value does not tell whether the priority was granted.
    std::optional<bool> realtime_priority;
    std::optional<Recovery> recovery;
    // A plain count beside the optional recovery above, so it can be read when no recovery is
    // present.
    std::uint64_t recoveries = 0;
    EchoStatusEvent echo;
    // Empty is different from a RoomStatus whose role is None, so check for presence before
    // reading the role.
    std::optional<RoomStatus> room;

    void write(JsonWriter& w) const;
    std::string to_json() const;
    friend bool operator==(const StatusEvent&, const StatusEvent&) = default;
};

}  // namespace api
