/*
 * Measures the input's speed as samples fed and trimmed in a window over the samples real time
 * would have brought. count() gathers hops until the window closes, judges it and opens the next.
 * restart() drops a partial window, and the next pass with hops opens a new one.
 */
#include "clock_watch.hpp"
#include "audio_core/pipeline/sample_rate.hpp"

#include <cmath>

#include <fmt/format.h>
#include <vlmx/log.hpp>

namespace audio_engine::worker {

void ClockWatch::restart(Clock::time_point now) noexcept {
    window_start_ = now;
    hops_ = 0;
    trimmed_at_start_ = shared_.input_trimmed_samples.load(std::memory_order_relaxed);
    started_ = false;
}

bool ClockWatch::count(std::size_t hops, Clock::time_point now) {
    if (warned_) return false;
    if (!started_) {
        // The window opens at the first hop: the devices' start-up is no drift.
        if (hops == 0) return false;
        restart(now);
        started_ = true;
        return false;
    }
    hops_ += hops;
    const auto elapsed = now - window_start_;
    if (elapsed < kWindow) return false;
    // Divides by the real elapsed time, since the closing pass usually lands somewhat after
    // kWindow.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double trimmed = static_cast<double>(shared_.input_trimmed_samples.load(std::memory_order_relaxed) -
                                               trimmed_at_start_);
    const double delivered = static_cast<double>(hops_ * hop_) + trimmed;
    const double ratio = delivered / (seconds * static_cast<double>(audio_core::pipeline::kSampleRate));
    restart(now);
    // restart() cleared this; without setting it again, the next pass's hops would go uncounted.
    started_ = true;
    // A ratio of 0.985 passes; 1.03 warns with "3 % more".
    if (std::abs(ratio - 1.0) <= kLimit) return false;
    warn_rare(ratio);
    return true;
}

void ClockWatch::warn_rare(double ratio) {
    // restart() leaves this set, so a reopened device gets no second warning.
    warned_ = true;
    const double percent = std::abs(ratio - 1.0) * 100.0;
    std::string text = fmt::format(
        "input device clock is off: it delivers {:.0f} % {} audio than real time, more than drift correction "
        "can follow; audio is {} to keep the latency bounded, so the voice may sound choppy. Use another "
        "microphone",
        percent, ratio > 1.0 ? "more" : "less", ratio > 1.0 ? "trimmed" : "padded with silence");
    vlmx::log::warn("audio_engine::worker", "{}", text);
    shared_.add_warning(std::move(text));
}

}  // namespace audio_engine::worker
