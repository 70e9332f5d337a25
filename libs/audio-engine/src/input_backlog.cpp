/*
 * Keeps captured audio from adding lasting delay ahead of the processing. One check cuts as soon
 * as a hard limit is passed; the other looks at the lowest fill over a window, which the hop loop
 * records. Both cuts go through count_trim, which keeps the counters, the echo reference and the
 * fill average in step.
 */
#include "input_backlog.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <algorithm>

namespace audio_engine::worker {

using std::chrono::milliseconds;

InputBacklog::InputBacklog(LiveDevices& devices, LoopState& loop, shared::Shared& shared, std::uint64_t hop,
                           float max_ms, float keep_ms)
    : devices_(devices), loop_(loop), shared_(shared), hop_(hop), max_ms_(max_ms), keep_ms_(keep_ms) {}

void InputBacklog::restart(Clock::time_point now) noexcept {
    // 100 ms at 44100 Hz gives 4410 samples. Until this has run the limit is zero, and any
    // buffered sample would cause a cut.
    limit_ = static_cast<std::uint64_t>(
        std::max(0.0, static_cast<double>(max_ms_) * devices_.input.device_rate() / 1000.0));
    slow_trim_at_ = now;
}

void InputBacklog::count_trim(std::size_t trimmed) noexcept {
    shared_.input_trims.fetch_add(1, std::memory_order_relaxed);
    shared_.input_trimmed_samples.fetch_add(trimmed, std::memory_order_relaxed);
    if (reference_) reference_->catch_up();
    loop_.input_fill_avg = static_cast<double>(devices_.input.buffered());
}

void InputBacklog::trim_if_over() noexcept {
    if (devices_.input.buffered() <= limit_) return;
    count_trim(devices_.input.trim_backlog_faded(keep_ms_));
    // The minimum and the window start afresh, so levels from before this cut cannot trigger a
    // slow trim as well.
    loop_.input_fill_min = kNoFillSeen;
    const auto now = Clock::now();
    slow_trim_at_ = now;
    loop_.disturb(now);
}

void InputBacklog::slow_trim(Clock::time_point now) noexcept {
    if (now - slow_trim_at_ < milliseconds(300)) return;
    const std::uint64_t min = std::exchange(loop_.input_fill_min, kNoFillSeen);
    slow_trim_at_ = now;
    const double hop_ms = static_cast<double>(hop_) / 48.0;
    // For a 480-sample hop this is 13 ms, or 624 samples at 48000 Hz; shorter hops get the same 13
    // ms minimum.
    const double limit = std::max(1.3 * hop_ms, 13.0) * devices_.input.device_rate() / 1000.0;
    // If the fill dipped to the limit even once, the backlog drains by itself and is left alone;
    // the marker value means no hop ran in the window.
    if (min != kNoFillSeen && static_cast<double>(min) > limit)
        count_trim(devices_.input.trim_backlog_faded(5.0f));
}

void InputBacklog::drain_disturbance() noexcept {
    if (!loop_.disturbed) return;
    // Converts device samples to the pipeline rate so they compare with a hop; the 1 guards
    // against dividing by a zero rate.
    const double backlog48 = static_cast<double>(devices_.input.buffered()) *
                             static_cast<double>(audio_core::pipeline::kSampleRate) /
                             std::max<std::uint32_t>(devices_.input.device_rate(), 1);
    if (backlog48 >= static_cast<double>(hop_)) return;
    loop_.disturbed = false;
    auto& output = devices_.output;
    // A pending skip or trim would still change the fill, so no measurement starts then, though
    // the disturbance is already cleared.
    if (output.pending_skip() == 0 && !output.trim_requested() &&
        output.startup_state() != audio_io::output_converter::StartupState::Waiting) {
        output.restart_measurement();
    }
}

}  // namespace audio_engine::worker
