/*
 * Conceals missing audio frames by repeating the last pitch period of the recent audio, fading as
 * losses continue. accept() records each good frame in a sliding 40 ms history; on the first loss
 * generate() searches that history for the period, and later losses keep cycling the same copy.
 * Concealed frames enter the history too, so it stays continuous in time. continuation() previews
 * what would come next without changing state.
 */
#include "room/plc.hpp"

#include <algorithm>
#include <cmath>

namespace room::jitter {

Plc::Plc(std::uint32_t sample_rate)
    : history_(sample_rate / 25, 0.0f), period_(sample_rate / 50 + 4, 0.0f), sample_rate_(sample_rate) {}

void Plc::append_history(std::span<const float> samples) {
    const std::size_t n = history_.size();
    if (samples.size() >= n) {
        std::copy(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end(), history_.begin());
        return;
    }
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(samples.size()), history_.end(),
              history_.begin());
    std::copy(samples.begin(), samples.end(), history_.end() - static_cast<std::ptrdiff_t>(samples.size()));
}

void Plc::accept(std::span<const float> frame) {
    append_history(frame);
    lost_count_ = 0;
}

void Plc::search_period() {
    const std::size_t n = history_.size();
    const std::size_t r = sample_rate_;
    // At 48 kHz the lags run from 120 to 768 samples (400 down to 62.5 Hz) in steps of 6, compared
    // over 576 samples; 480 samples, or 10 ms, is the fallback period.
    const std::size_t max_lag = std::min(n / 2, r * 16 / 1000);
    const std::size_t min_lag = r / 400;
    const std::size_t step = std::max<std::size_t>(r / 8000, 1);
    std::size_t period = std::min(n, r / 100);
    if (max_lag >= min_lag && n > max_lag + 1) {
        // The window is bounded so that i - lag stays inside the history even for the longest lag.
        const std::size_t window = std::min(n - max_lag - 1, r * 12 / 1000);
        if (window > 0) {
            double best = 0.0;
            std::size_t best_lag = 0;
            for (std::size_t lag = min_lag; lag <= max_lag; lag += step) {
                double xy = 0.0, xx = 0.0, yy = 0.0;
                for (std::size_t k = 0; step * k < window; ++k) {
                    const std::size_t i = n - 1 - step * k;
                    const double x = history_[i];
                    const double y = history_[i - lag];
                    xy += x * y;
                    xx += x * x;
                    yy += y * y;
                }
                // The 1e-9 terms avoid dividing by zero on silence, which then scores 0 and takes
                // the fallback period.
                const double c = xy / std::sqrt((1e-9 + xx) * (1e-9 + yy));
                if (c > best) {
                    best = c;
                    best_lag = lag;
                }
            }
            if (best > 0.4) period = best_lag;
        }
    }
    period_length_ = std::max<std::size_t>(std::min(period_.size(), period), 1);
    std::copy(history_.end() - static_cast<std::ptrdiff_t>(period_length_), history_.end(), period_.begin());
    period_index_ = 0;
}

void Plc::generate(std::span<float> output) {
    float start = 1.0f;
    if (lost_count_ == 0) {
        search_period();
    } else {
        // Each concealed frame starts at the gain where the previous one ended, which avoids a
        // step; after the sixth loss both ends stay at the last table entry used.
        start = kGains[std::min<std::uint32_t>(lost_count_ - 1, 5)];
    }
    const float end = kGains[std::min<std::uint32_t>(lost_count_, 5)];
    const float len = static_cast<float>(std::max<std::size_t>(output.size(), 1));
    for (std::size_t i = 0; i < output.size(); ++i) {
        output[i] = (start + (static_cast<float>(i) / len) * (end - start)) * period_[period_index_];
        if (++period_index_ >= period_length_) period_index_ = 0;
    }
    append_history(output);
    ++lost_count_;
}

float Plc::continuation(std::size_t i) const {
    if (lost_count_ == 0) return 0.0f;
    const float g = kGains[std::min<std::uint32_t>(lost_count_ - 1, 5)];
    return g * period_[(period_index_ + i) % period_length_];
}

}  // namespace room::jitter
