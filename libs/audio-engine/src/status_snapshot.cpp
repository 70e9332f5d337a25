// Engine::status: the status snapshot built from the shared record, the
// stream counters and the control side's own copy of its controls, without
// asking the processing thread.
#include <chrono>

#include <fmt/format.h>

#include "audio_core/pipeline/sample_rate.hpp"
#include "audio_engine/engine.hpp"
#include "audio_engine/status.hpp"
#include "control_side.hpp"

namespace audio_engine::engine {
namespace {

// Builds one status value on the caller's thread by copying atomics and small records that the
// processing thread and the stream callbacks keep up to date. Engine::status first calls
// collect_retired, then picks the device record in force, and everything tied to the streams is
// read through that one record. Most loads are relaxed, so each number is whole in itself but
// neighbouring numbers may come from different passes. The helpers above it turn shared enums and
// time points into the public types, and the latency and room parts come last because they build
// on values read earlier.
constexpr auto relaxed = std::memory_order_relaxed;

// Only Running and Failed are told apart; whatever other value the enum holds is reported as
// Stopped. The failure text is read only in the Failed case.
status::EngineState run_state(const shared::Shared& sh) {
    switch (sh.run_state()) {
        case shared::RunState::Running:
            return status::Running{};
        case shared::RunState::Failed:
            return status::Failed{sh.failure()};
        default:
            return status::Stopped{};
    }
}

// Three answers: granted, refused, and no value while neither has been recorded, so a caller can
// tell "not known" from "refused".
std::optional<bool> realtime_granted(shared::RealtimeState state) {
    switch (state) {
        case shared::RealtimeState::Granted:
            return true;
        case shared::RealtimeState::Unavailable:
            return false;
        default:
            return std::nullopt;
    }
}

std::optional<status::RecoveryStatus> recovery_status(const shared::Shared& sh) {
    auto rec = sh.recovery();
    if (!rec) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    // The result is cast to an unsigned type below, where a negative span would become a huge
    // number, so a start time at or after now counts as 0. The cast to milliseconds drops the
    // fraction: 1250.7 ms gives 1250.
    const auto since = now > rec->since
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(now - rec->since).count()
                           : 0;
    return status::RecoveryStatus{rec->device, static_cast<std::uint64_t>(since), rec->attempts,
                                  rec->fallback_used};
}

}  // namespace

status::EngineStatus Engine::status() const {
    collect_retired();
    const ControlSide& in = *inner_;
    const shared::Shared& sh = *in.shared;
    const diagnostics::Metrics& metrics = *in.metrics;
    status::EngineStatus st;

    // Holding the shared pointer keeps this record, and the counters reached through it, alive
    // until the snapshot is done, even if a recovery puts another record in its place meanwhile.
    // Before a current one is set, the control side's own record stands in.
    std::shared_ptr<const devices::Ready> ready = sh.current();
    if (!ready) ready = in.ready;
    const auto& is = *ready->input_stats;
    const auto& os = *ready->output_stats;
    // Both callback sizes are loaded once and used twice, in the device entries and in the latency
    // readings, so the two places agree within one snapshot.
    const std::uint32_t in_last = is.last_callback_frames.load(relaxed);
    const std::uint32_t out_last = os.last_callback_frames.load(relaxed);

    auto device = [](const devices::DeviceSide& side, std::uint32_t callback) {
        return status::DeviceStatus{side.name, side.buffer, side.rate, callback, side.channels};
    };
    st.input = device(ready->input_info, in_last);
    st.output = device(ready->output_info, out_last);
    st.hop = in.hop;

    // States run from 0 to 4; a larger number is reported as 0, so 4 stays 4 and 5 becomes 0.
    const std::uint8_t suppressor = metrics.last_suppressor_state.load(relaxed);
    st.suppressor_state = suppressor > 4 ? 0 : suppressor;
    st.controls = controls();

    // Echo: the canceller's figures and the reference's, as last published.
    st.echo.strength = st.controls.echo_strength;
    // Without an echo stage a sent switch cannot turn echo cancellation on.
    st.echo.enabled = in.has_echo && st.controls.echo_cancellation;
    st.echo.available = in.has_echo;
    // Samples become milliseconds at the pipeline's rate, not the device's: a delay of a hundredth
    // of kSampleRate reads as 10 ms.
    st.echo_delay_ms = static_cast<double>(sh.echo.extra_delay_samples.load(relaxed)) * 1000.0 /
                       static_cast<double>(audio_core::pipeline::kSampleRate);
    st.reference_latency_ms = sh.echo.capture_latency_ms.load(relaxed);
    st.lead_excess_ms = sh.echo.lead_excess_ms.load(relaxed);
    st.reference_buffer_frames = sh.echo.buffer_frames.load(relaxed);
    {
        // One load serves all four booleans below, so they describe the same moment.
        const std::uint32_t flags = sh.echo.flags.load(relaxed);
        st.echo.erle_db = sh.echo.erle_db.load(relaxed);
        st.echo.delay_ms = sh.echo.delay_ms.load(relaxed);
        st.echo.drift_ppm = sh.echo.drift_ppm.load(relaxed);
        st.echo.delay_found = (flags & shared::kEchoDelayFound) != 0;
        st.echo.double_talk = (flags & shared::kEchoDoubleTalk) != 0;
        st.echo.converged = (flags & shared::kEchoConverged) != 0;
        st.echo.signal_active = (flags & shared::kEchoSignalActive) != 0;
        st.echo.reference_drift_ppm = sh.echo.reference_drift_ppm.load(relaxed);
        st.echo.reference_lag_ms = sh.echo.reference_lag_ms.load(relaxed);
        st.echo.reference_underruns = sh.echo.reference_underruns.load(relaxed);
        st.echo.reference_resets = sh.echo.reference_resets.load(relaxed);
        // An echo latency that has not been published yet reads as 0 ms.
        st.echo.latency_ms = static_cast<double>(sh.echo.echo_latency.get().value_or(0)) * 1000.0 /
                             static_cast<double>(audio_core::pipeline::kSampleRate);
        // State, message, device and rate are taken from a single snapshot call rather than four
        // separate reads.
        const shared::RefSnapshot reference = sh.echo.snapshot();
        st.echo.reference = reference.state;
        st.echo.reference_detail = reference.message;
        st.echo.reference_device = reference.device;
        st.echo.reference_rate_hz = reference.rate;
    }

    st.state = run_state(sh);
    st.model = in.model;
    st.suppressor_error = sh.suppressor_error();
    st.suppressor_errors = metrics.suppressor_errors.load(relaxed);
    st.warnings = sh.warnings();
    // Counted on the processing thread, worded here: one warning however often it happened.
    if (const std::uint64_t clipped = sh.suppressor_clipped_hops.load(relaxed); clipped > 0) {
        // The text goes into this snapshot's list alone; the shared warnings stay as they are, so
        // repeated status calls do not pile up copies.
        st.warnings.push_back(fmt::format(
            "Possible clipping detected in the microphone input ({} hops); lower the input level", clipped));
    }
    st.realtime = realtime_granted(sh.realtime.load(relaxed));
    st.recovery = recovery_status(sh);
    st.recoveries = sh.recoveries.load(relaxed);
    st.simulated = in.simulated;
    st.recording = in.recording_active.load(std::memory_order_acquire);
    st.ducking_active = sh.ducking_active.load(relaxed);
    st.speech_active = sh.speech_active.load(relaxed);
    st.voice_gain_reduction_db = sh.voice_gain_reduction_db.load(relaxed);
    st.agc_gain_db = sh.agc_gain_db.load(relaxed);
    st.limiter_gain_reduction_db = sh.limiter_gain_reduction_db.load(relaxed);
    st.speech_level_db = sh.speech_level_db.load(relaxed);
    st.input_peak = sh.input_peak.load(relaxed);
    st.output_peak = sh.output_peak.load(relaxed);
    st.speech_hops = sh.speech_hops.load(relaxed);
    st.hot_input_hops = sh.hot_input_hops.load(relaxed);
    st.clip_events = sh.clip_events.load(relaxed);
    st.output_hops = sh.output_hops.load(relaxed);
    st.input_trims = sh.input_trims.load(relaxed);
    st.passes = sh.passes.load(relaxed);
    st.input_trimmed_samples = sh.input_trimmed_samples.load(relaxed);

    // The stream counters and the output rate come from the same device record, so the totals are
    // never worked out with another device's rate.
    const shared::StreamTotals totals = sh.stream_totals(is, os, ready->output_rate);
    st.output_fill_trims = totals.output_trims;
    st.output_trimmed_ms = totals.output_trimmed_ms;
    st.input_overflow_samples = totals.input_overflow_samples;
    st.output_underrun_samples = totals.output_underrun_samples;
    st.output_overflow_samples = totals.output_overflow_samples;
    st.input_xruns = totals.input_xruns;
    st.output_xruns = totals.output_xruns;
    // Stored in parts per billion: 12500 becomes 12.5 ppm.
    st.drift_ppm = static_cast<double>(sh.drift_ppb.load(relaxed)) / 1000.0;
    // This fill is counted at the output device's rate, so 720 samples at 48000 Hz give 15 ms. The
    // lower bound of 1 keeps a zero rate from dividing by zero.
    st.output_fill_ms = static_cast<double>(sh.output_fill.load(relaxed)) * 1000.0 /
                        std::max<std::uint32_t>(ready->output_rate, 1);

    // The two latencies held as optional values fall back to the figures in the device record
    // until the processing thread has published its own.
    const status::LatencyReadings readings{
        .input_callback_avg = sh.input_callback_avg.load(relaxed),
        .output_callback_avg = sh.output_callback_avg.load(relaxed),
        .input_last_callback = in_last,
        .output_last_callback = out_last,
        .pipeline_latency = sh.echo.pipeline_latency.get().value_or(ready->pipeline_latency),
        .output_latency = sh.output_latency.get().value_or(ready->output_latency),
        .input_fill_avg = sh.input_fill_avg.load(relaxed),
        .output_fill_avg = sh.output_fill_avg.load(relaxed),
    };
    st.latency = status::latency_parts(status::latency_inputs(*ready, readings));
    // Worked out from the parts just stored, so the total and its parts rest on the same readings.
    st.latency_ms = status::latency_ms(st.latency);
    if (in.room) {
        st.room = in.room->status();
        using room::RoomLinkState;
        // A failed engine overrides what the link says of itself, since no hops are processed any
        // more; a link already Closed keeps that state.
        if (sh.run_state() == shared::RunState::Failed && st.room->state != RoomLinkState::Closed) {
            st.room->state = RoomLinkState::Failed;
        }
    }
    return st;
}

}  // namespace audio_engine::engine
