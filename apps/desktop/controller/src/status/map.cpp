/*
 * Converts the audio engine's status, room, recording and summary records into the api records the
 * controller hands out, rounding figures to a fixed step on the way. map_running builds the live
 * event and pulls in map_echo and map_room; map_summary builds the record of a finished session
 * and pulls in map_recording. Both form their underrun, overrun and stall counts with the same
 * helpers, so live and final counts agree in meaning. The functions keep no state and take no
 * locks, so the caller must pass in figures that span several readings, such as held peaks.
 */
#include "controller/status/map.hpp"
#include "audio_core/pipeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace status {

namespace es = audio_engine::status;

// per_unit is the number of steps in one unit: 10 gives tenths, so 1.26 becomes 12.6, then 13,
// then 1.3. Halves go away from zero, and NaN or infinity passes through, so callers that can meet
// those must check first.
double round_to(double value, double per_unit) { return std::round(value * per_unit) / per_unit; }

// The finite check has to come before the clamp: NaN would pass through std::clamp unchanged, and
// positive infinity would turn into 24 instead of the floor. -120 therefore stands both for very
// quiet and for no usable figure.
double level_db(double db) {
    if (!std::isfinite(db)) return -120.0;
    return std::clamp(round_to(db, 10.0), -120.0, 24.0);
}

// Takes a linear peak, not decibels: 0.5 gives 20 * log10(0.5) = -6.02, rounded to -6.0. The
// negated comparison also catches NaN, and the limit 0.000001 is exactly -120 dB, where the floor
// of level_db begins.
double peak_db(float peak) {
    if (!(peak > 0.000001f) || !std::isfinite(peak)) return -120.0;
    return level_db(20.0 * std::log10(static_cast<double>(peak)));
}

std::uint64_t underruns(const es::EngineStatus& status) { return status.output_underrun_samples; }
std::uint64_t overruns(const es::EngineStatus& status) {
    return status.input_overflow_samples + status.output_overflow_samples;
}
std::uint64_t stalls(const es::EngineStatus& status) { return status.input_xruns + status.output_xruns; }

namespace {

// The order must follow the engine's latency array, because map_running uses one index for both.
// That array may hold no more entries than this one, as the lookup is not bounds-checked.
constexpr std::array<const char*, 8> kLatencyLabels = {
    "Input buffer",      "Input resampler", "Framing",     "Input backlog",
    "Model and limiter", "Output cushion",  "Output wait", "Output buffer",
};

// The idle echo record: nothing runs, strength at its default.
api::EchoStatusEvent idle_echo() { return api::EchoStatusEvent{}; }

}  // namespace

api::EchoStatusEvent map_echo(const es::EchoStatus& echo) {
    api::EchoStatusEvent e;
    e.enabled = echo.enabled;
    e.available = echo.available;
    e.strength = round_to(echo.strength, 1000.0);
    // The value is carried over by number, so both enums must keep the same numbering; a member
    // inserted in just one of them would shift the meaning without a compile error.
    e.reference = static_cast<api::EchoReference>(static_cast<std::uint8_t>(echo.reference));
    e.reference_detail = echo.reference_detail;
    e.reference_device = echo.reference_device;
    e.reference_rate_hz = echo.reference_rate_hz;
    e.reference_underruns = echo.reference_underruns;
    e.reference_resets = echo.reference_resets;
    e.reference_drift_ppm = round_to(echo.reference_drift_ppm, 10.0);
    e.reference_lag_ms = round_to(echo.reference_lag_ms, 10.0);
    e.reference_silent = echo.reference_silent;
    e.latency_ms = round_to(echo.latency_ms, 100.0);
    e.erle_db = round_to(echo.erle_db, 10.0);
    e.delay_ms = round_to(echo.delay_ms, 10.0);
    e.delay_found = echo.delay_found;
    e.double_talk = echo.double_talk;
    e.converged = echo.converged;
    e.signal_active = echo.signal_active;
    return e;
}

// input_peak and output_peak are linear peaks supplied by the caller, which holds them across
// several readings; the peaks inside status cover just the latest one and are not used here.
api::StatusEvent map_running(const es::EngineStatus& status, const PerfFigures& perf, bool master_muted,
                             const std::optional<api::RecordingState>& recording, api::MicLevel level,
                             api::CallAppProblem problem, float input_peak, float output_peak) {
    api::StatusEvent e;
    e.state = api::EngineState::Running;

    // Negative zero is the exact identity of floating-point addition, so the first part is added
    // unchanged. If no part is kept, the total is -0.0, which compares equal to 0.
    double sum = -0.0;
    for (std::size_t i = 0; i < status.latency.size(); ++i) {
        const double ms = round_to(std::max(status.latency[i], 0.0), 100.0);
        // After rounding to hundredths a part is either 0 or at least 0.01, so 0.005 separates the
        // two: 0.004 ms rounds to 0 and is dropped, 0.006 ms rounds to 0.01 and stays. The negated
        // form also drops NaN, which std::max lets through from the line above.
        if (!(ms >= 0.005)) continue;
        e.latency_parts.push_back({kLatencyLabels[i], ms});
        sum += ms;
    }
    // The total is built from the rounded parts, so it matches the list beside it; this second
    // rounding removes the small binary error the additions leave.
    e.latency_ms = round_to(sum, 100.0);

    e.warnings = status.warnings;
    const auto ns = static_cast<api::NsStatus>(status.suppressor_state);
    // The degraded warning follows the engine's own warnings, and the last error is added to its
    // text only when the engine supplies one.
    if (ns == api::NsStatus::Degraded) {
        std::string warning(kDegradedWarning);
        if (status.suppressor_error) warning += fmt::format(" Last error: {}", *status.suppressor_error);
        e.warnings.push_back(std::move(warning));
    }

    e.input_peak_db = peak_db(input_peak);
    e.raw_input_peak_db = e.input_peak_db;
    e.output_peak_db = peak_db(output_peak);
    e.input_speech_rms_db = level_db(status.speech_level_db);
    e.agc_gain_db = std::clamp(round_to(status.agc_gain_db, 10.0), -60.0, 60.0);
    // A negative reduction is first raised to 0, then rounded to tenths and capped at 60, so 72.31
    // comes out as 60 and -0.5 as 0. The cast is needed because std::max wants both arguments of
    // one type.
    e.limiter_gain_reduction_db =
        std::min(round_to(std::max(static_cast<double>(status.limiter_gain_reduction_db), 0.0), 10.0), 60.0);
    e.mic_level_warning = level;
    e.call_app_problem = problem;
    e.speech_active = status.speech_active;
    e.ns_status = ns;
    e.ns_errors = status.suppressor_errors;
    e.model = status.model;
    e.voice_gain_reduction_db =
        round_to(std::max(static_cast<double>(status.voice_gain_reduction_db), 0.0), 10.0);
    e.frame_p50_ms = perf.frame_p50_ms;
    e.frame_p99_ms = perf.frame_p99_ms;
    e.real_time_factor = perf.real_time_factor;
    e.cpu_percent = perf.cpu_percent;
    // The memory figure stays unset when the process usage could not be read, which keeps an
    // unknown size apart from a size of zero.
    if (perf.has_memory) e.memory_mb = perf.memory_mb;
    e.underruns = underruns(status);
    e.overruns = overruns(status);
    e.stalls = stalls(status);
    e.drift_ppm = round_to(status.drift_ppm, 10.0);
    e.master_muted = master_muted;
    e.recording = recording;
    e.realtime_priority = status.realtime;
    if (status.recovery) {
        e.recovery = api::Recovery{status.recovery->since_ms, status.recovery->attempts,
                                   status.recovery->device, status.recovery->fallback_used};
    }
    e.recoveries = status.recoveries;
    e.echo = map_echo(status.echo);
    if (status.room) e.room = map_room(*status.room);
    return e;
}

// Builds the event for when no running engine is there to measure: just the state, failure, mute,
// recording and a default echo record are filled in, and the measured figures keep StatusEvent's
// defaults.
api::StatusEvent idle_event(api::EngineState state, std::optional<std::string> failure, bool master_muted,
                            std::optional<api::RecordingState> recording) {
    api::StatusEvent e;
    e.state = state;
    e.failure = std::move(failure);
    e.master_muted = master_muted;
    e.recording = std::move(recording);
    e.echo = idle_echo();
    return e;
}

namespace {

// To 0.1; none when absent or not finite.
std::optional<double> tenths(std::optional<float> value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return round_to(*value, 10.0);
}

// To 0.1, at least 0 (a non-finite figure counts as 0).
double tenths_at_least_zero(float value) {
    return std::isfinite(value) ? std::max(round_to(value, 10.0), 0.0) : 0.0;
}

// Levels that are not finite fall to -120 through level_db, whereas mix gain and echo reduction
// stay absent when unknown, because 0 dB would be a real reading for them.
api::RoomMember map_member(const audio_engine::room::RoomMemberStatus& m) {
    api::RoomMember r;
    r.id = m.id;
    r.name = m.name;
    r.is_self = m.is_self;
    r.is_host = m.is_host;
    r.connected = m.connected;
    r.level_db = level_db(m.level_db);
    r.noise_floor_db = level_db(m.noise_floor_db);
    r.voice = m.voice;
    r.floor = m.floor;
    r.mix_gain_db = tenths(m.mix_gain_db);
    r.erle_db = tenths(m.erle_db);
    r.loss_percent = tenths_at_least_zero(m.loss_percent);
    r.jitter_ms = tenths_at_least_zero(m.jitter_ms);
    r.raw_mic_busy = m.raw_mic_busy;
    return r;
}

}  // namespace

// Unknown role numbers become None. The status thread uses the same mapping to decide whether this
// side is a room member, so a change here also changes when a host is remembered.
api::RoomRole map_room_role(std::uint8_t engine_role) {
    switch (engine_role) {
        case 1:
            return api::RoomRole::Host;
        case 2:
            return api::RoomRole::Member;
        default:
            return api::RoomRole::None;
    }
}

// Can only withdraw availability, not grant it, and leaves the other echo fields alone. It must
// run after map_running, which fills the echo record from the engine.
void apply_echo_switch(api::StatusEvent& event, bool echo_allowed) {
    if (!echo_allowed) event.echo.available = false;
}

api::RoomStatus map_room(const es::RoomStatus& room) {
    api::RoomStatus r;
    r.role = map_room_role(room.role);
    // Just the number 1 selects speaker tiles; any other value falls back to single audio.
    r.mode = room.mode == 1 ? api::RoomMode::SpeakerTiles : api::RoomMode::SingleAudio;
    // Another cast by number, so the link states on both sides must stay in the same order.
    r.state = static_cast<api::RoomLinkState>(static_cast<std::uint8_t>(room.state));
    r.room_name = room.room_name;
    r.display_name = room.display_name;
    r.node_id = room.node_id;
    r.host_address = room.host_address;
    r.code = room.code;
    r.invite = room.invite;
    r.fingerprint = room.fingerprint;
    r.members.reserve(room.members.size());
    for (const auto& m : room.members) r.members.push_back(map_member(m));
    r.floor_held = room.floor_held;
    r.raw_mic_busy = room.raw_mic_busy;
    r.warnings = room.warnings;
    r.net = api::RoomNet{
        .tx_kbps = std::isfinite(room.net.tx_kbps) ? round_to(room.net.tx_kbps, 10.0) : 0.0,
        .rx_kbps = std::isfinite(room.net.rx_kbps) ? round_to(room.net.rx_kbps, 10.0) : 0.0,
        .loss_percent = tenths_at_least_zero(room.net.loss_percent),
        .jitter_ms = tenths_at_least_zero(room.net.jitter_ms),
        .rtt_ms = tenths(room.net.rtt_ms),
        .wrong_code_attempts = room.net.wrong_code_attempts,
        .dropped_packets = room.net.dropped_packets,
    };
    if (room.playback) {
        r.playback = api::RoomPlayback{
            .removal_db = tenths(room.playback->removal_db),
            .delay_ms = tenths(room.playback->delay_ms),
            .ducking = room.playback->ducking,
            .routing = room.playback->routing,
        };
    }
    r.discovery = room.discovery == 1   ? api::RoomDiscovery::Announcing
                  : room.discovery == 2 ? api::RoomDiscovery::Unavailable
                                        : api::RoomDiscovery::Off;
    return r;
}

// The original's path comes before the processed one and a missing one is skipped, so with a
// single path its position does not tell which of the two it is.
api::RecordingSummary map_recording(const audio_engine::recording::RecordingSummary& summary) {
    api::RecordingSummary r;
    if (summary.original) r.paths.push_back(summary.original->string());
    if (summary.processed) r.paths.push_back(summary.processed->string());
    // The recorder counts samples at the pipeline's rate; whole seconds plus the rest.
    constexpr auto rate = audio_core::pipeline::Pipeline::kSampleRate;
    const auto seconds = summary.samples / rate;
    // The remainder is smaller than the rate, so multiplying it by a billion stays within 64 bits,
    // which is not certain for the full sample count. If the rate were 48000, 72000 samples would
    // give 1 second plus 24000 * 1e9 / 48000 = 500000000 nanoseconds, or 1.5 seconds.
    const auto nanos = (summary.samples % rate) * 1'000'000'000ULL / rate;
    r.duration_sec = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
    r.dropped_samples = summary.dropped;
    r.error = summary.error;
    return r;
}

api::SessionSummary map_summary(const es::EngineSummary& summary, double duration_sec) {
    api::SessionSummary s;
    s.duration_sec = round_to(duration_sec, 100.0);
    s.frames = summary.metrics.frames;
    // Microseconds become milliseconds to two decimals: 12346 gives 12.346, then 12.35.
    s.frame_p50_ms = round_to(static_cast<double>(summary.metrics.p50_us) / 1000.0, 100.0);
    s.frame_p99_ms = round_to(static_cast<double>(summary.metrics.p99_us) / 1000.0, 100.0);
    s.underruns = underruns(summary.status);
    s.overruns = overruns(summary.status);
    s.stalls = stalls(summary.status);
    s.failure = summary.failure;
    if (summary.recording) s.recording = map_recording(*summary.recording);
    return s;
}

}  // namespace status
