/*
 * Publishes the processing loop's readings as relaxed atomics for other threads to poll. meter_hop
 * handles each hop's report, while count_pass and publish_pass work once per pass on the device
 * counters, fills and latency. Between calls the object remembers the counts it has already seen
 * and the smoothed callback lengths, so it can report what is new. Those memories have to be
 * cleared through the forget methods when the devices restart their counters or are replaced.
 */
#include "status_publisher.hpp"

#include <algorithm>
#include <cmath>

#include "audio_engine/status.hpp"

namespace audio_engine::worker {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Smooths a callback length; the first one is taken as it is.
double smoothed(double avg, std::uint32_t last) {
    // Zero means no callback has been reported, so the average is left alone. Afterwards each pass
    // moves it by 0.5 percent of the difference: an average of 480 and a callback of 512 give
    // 480.16.
    if (last == 0) return avg;
    return avg == 0.0 ? last : avg + 0.005 * (last - avg);
}

}  // namespace

StatusPublisher::StatusPublisher(audio_core::pipeline::Pipeline& pipeline, LiveDevices& devices,
                                 LoopState& loop, shared::Shared& shared, diagnostics::Metrics& metrics)
    : pipeline_(pipeline), devices_(devices), loop_(loop), shared_(shared), metrics_(metrics) {}

void StatusPublisher::meter_hop(const audio_core::pipeline::HopReport& r) noexcept {
    metrics_.last_input_peak.store(r.input_peak, relaxed);
    metrics_.last_output_peak.store(r.output_peak, relaxed);
    shared_.voice_gain_reduction_db.store(r.voice_gain_reduction_db, relaxed);
    shared_.agc_gain_db.store(r.agc_gain_db, relaxed);
    // The floor gives readers a finite number even when the level is minus infinity.
    shared_.speech_level_db.store(std::max(r.speech_level_db, -120.0f), relaxed);
    // Turns the limiter's gain into a positive reduction: 0.5 becomes about 6 dB. The lower bound
    // of 0.0001 caps it at 80 dB, so a gain of 0 never reaches the logarithm. A NaN gain fails the
    // comparison and reads as 0.
    const float reduction = (r.limiter_gain < 1.0f && std::isfinite(r.limiter_gain))
                                ? -20.0f * std::log10(std::max(r.limiter_gain, 0.0001f))
                                : 0.0f;
    shared_.limiter_gain_reduction_db.store(reduction, relaxed);
    shared_.ducking_active.store(r.ducking, relaxed);
    if (r.output_peak > 0.001f) shared_.output_hops.fetch_add(1, relaxed);
    shared_.speech_active.store(r.speech, relaxed);
    if (r.speech) shared_.speech_hops.fetch_add(1, relaxed);
    const bool hot = r.input_peak >= 0.891f;
    if (hot) {
        shared_.hot_input_hops.fetch_add(1, relaxed);
        // Counts the start of a loud stretch, not its length: three hot hops in a row add 3 to
        // hot_input_hops but 1 to clip_events. This is why clipping_ is updated after the test.
        if (!clipping_) shared_.clip_events.fetch_add(1, relaxed);
    }
    clipping_ = hot;
    if (r.limiter_gain < 1.0f) metrics_.limited_hops.fetch_add(1, relaxed);
    if (r.ducking) metrics_.ducking_hops.fetch_add(1, relaxed);
}

void StatusPublisher::publish_peaks(float input_peak, float output_peak) noexcept {
    shared_.input_peak.store(input_peak, relaxed);
    shared_.output_peak.store(output_peak, relaxed);
}

// The stream totals are running sums, so they are stored, not added.
bool StatusPublisher::count_pass(std::optional<std::uint64_t> recorder_dropped) {
    const shared::StreamTotals totals = shared::stream_totals(
        shared_.carried(), *devices_.input_stats, *devices_.output_stats, devices_.output.device_rate());
    metrics_.capture_overflow_samples.store(totals.input_overflow_samples, relaxed);
    metrics_.playback_zero_filled_samples.store(totals.output_underrun_samples, relaxed);
    const std::uint64_t underrun = devices_.output_stats->zero_filled_samples.load(relaxed);
    // Compares the live device counter with the highest value seen so far. If that counter
    // restarts at zero, forget_stream_counts must be called, or new underruns go unreported until
    // they exceed the old value.
    const bool underran = underrun > underrun_seen_;
    underrun_seen_ = std::max(underrun_seen_, underrun);
    const std::uint64_t errors = pipeline_.suppressor_error_count();
    // Publishing the text takes a mutex and handles a string, so it is done when the error count
    // has grown and skipped on other passes.
    if (errors > suppressor_errors_seen_) publish_suppressor_error_rare(errors);
    shared_.suppressor_clipped_hops.store(pipeline_.suppressor_clipped_hops(), relaxed);
    if (recorder_dropped) metrics_.recorder_dropped_samples.store(*recorder_dropped, relaxed);
    return underran;
}

void StatusPublisher::publish_suppressor_error_rare(std::uint64_t errors) {
    // Adds just the new errors: a count of 5 with 3 already seen adds 2. The seen count is moved
    // up afterwards, since the difference needs the old one.
    metrics_.suppressor_errors.fetch_add(errors - suppressor_errors_seen_, relaxed);
    suppressor_errors_seen_ = errors;
    shared_.set_suppressor_error(pipeline_.suppressor_error());
}

void StatusPublisher::publish_pass() noexcept {
    const auto& output = devices_.output;
    shared_.echo.pipeline_latency.publish(loop_.pipeline_latency);
    shared_.echo.echo_latency.publish(pipeline_.echo_latency_samples());
    metrics_.last_suppressor_state.store(static_cast<std::uint8_t>(pipeline_.suppressor_state()), relaxed);
    shared_.input_fill_avg.store(loop_.input_fill_avg, relaxed);
    // Scaled to parts per billion so that it fits an integer: a drift of 0.00005 is stored as
    // 50000.
    shared_.drift_ppb.store(static_cast<std::int64_t>(std::llround(output.drift().last_output() * 1e9)),
                            relaxed);
    shared_.output_fill.store(output.fill(), relaxed);
    shared_.output_fill_avg.store(loop_.output_fill_avg, relaxed);

    const std::uint32_t in_last = devices_.input_stats->last_callback_frames.load(relaxed);
    const std::uint32_t out_last = devices_.output_stats->last_callback_frames.load(relaxed);
    // Updated before the readings are gathered, so the latency estimate below already includes
    // this pass's callbacks.
    input_cb_avg_ = smoothed(input_cb_avg_, in_last);
    output_cb_avg_ = smoothed(output_cb_avg_, out_last);
    shared_.input_callback_avg.store(input_cb_avg_, relaxed);
    shared_.output_callback_avg.store(output_cb_avg_, relaxed);

    // The fixed values of the open devices complete the live readings; they also supply the output
    // latency while none has been published in shared_.
    const auto& ready = *devices_.ready;
    const status::LatencyReadings readings{
        .input_callback_avg = input_cb_avg_,
        .output_callback_avg = output_cb_avg_,
        .input_last_callback = in_last,
        .output_last_callback = out_last,
        .pipeline_latency = loop_.pipeline_latency,
        .output_latency = shared_.output_latency.get().value_or(ready.output_latency),
        .input_fill_avg = loop_.input_fill_avg,
        .output_fill_avg = loop_.output_fill_avg,
    };
    const double total_ms =
        status::latency_ms(status::latency_parts(status::latency_inputs(ready, readings)));
    // Stored as whole samples at 48 per millisecond, so 20.5 ms becomes 984. A negative estimate
    // is raised to 0 because the target is unsigned.
    metrics_.latency_samples.store(static_cast<std::uint64_t>(std::max(0.0, std::round(total_ms * 48.0))),
                                   relaxed);
}

}  // namespace audio_engine::worker
