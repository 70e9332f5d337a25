/*
 * Estimates how far the microphone lags the reference by correlating the two at 4 kHz. push()
 * averages groups of samples down to that rate, applies a first-order difference that weakens low
 * frequencies, and hands each chunk to process_chunk(), which updates a fading correlation over
 * the lags and picks a peak. An accepted peak is published and then tracked, while rejected chunks
 * leave the last delay in place until enough of them pile up. Sums, filter memory and history
 * carry over between calls, so audio must arrive in stream order.
 */
#include "echo_cancellation/delay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace echo_cancellation::delay {

namespace {
constexpr std::size_t kRoom = 402;
constexpr std::uint64_t kWarmUpSamples = 800;  // 200 ms at 4 kHz
constexpr std::uint32_t kMissLimit = 12000;    // 3 s at 4 kHz
constexpr std::size_t kEarlyWindow = 120;      // 30 ms
constexpr std::size_t kTrackWindow = 8;        // 2 ms
}  // namespace

std::expected<DelayEstimator, error::Error> DelayEstimator::create(std::uint32_t sample_rate,
                                                                   std::uint32_t max_delay_ms) {
    // Only multiples of 4000 Hz pass, so that averaging factor_ samples lands exactly on 4 kHz:
    // 48000 gives a factor of 12, while 44100 is refused.
    if (sample_rate == 0 || sample_rate > 192000 || sample_rate % 4000 != 0) {
        return std::unexpected(error::Error(error::UnsupportedSampleRate{sample_rate}));
    }
    if (max_delay_ms < 1 || max_delay_ms > 1000) {
        return std::unexpected(error::Error(error::MaxDelayOutOfRange{max_delay_ms}));
    }
    return DelayEstimator(sample_rate, max_delay_ms);
}

// max_lag_ counts 4 kHz samples, four per millisecond, so 450 ms gives 1800. The correlation has
// one slot more because lag 0 and max_lag_ are both included.
DelayEstimator::DelayEstimator(std::uint32_t sample_rate, std::uint32_t max_delay_ms)
    : factor_(sample_rate / 4000),
      max_lag_(4 * static_cast<std::size_t>(max_delay_ms)),
      ref_history_(max_lag_ + kRoom, 0.0f),
      new_mic_(kRoom, 0.0f),
      correlation_(max_lag_ + 1, 0.0f) {}

void DelayEstimator::reset() {
    tracking_ = false;
    phase_ = 0;
    mic_sum_ = ref_sum_ = 0.0f;
    prev_mic_ = prev_ref_ = 0.0f;
    mic_energy_ = ref_energy_ = 0.0f;
    new_count_ = 0;
    std::fill(ref_history_.begin(), ref_history_.end(), 0.0f);
    std::fill(correlation_.begin(), correlation_.end(), 0.0f);
    seen_ = 0;
    misses_ = 0;
    published_.found = false;
}

void DelayEstimator::push(std::span<const float> mic, std::span<const float> reference) {
    const std::size_t n = std::min(mic.size(), reference.size());
    const std::size_t chunk = factor_ * kChunk;
    for (std::size_t start = 0; start < n; start += chunk) {
        const std::size_t end = std::min(n, start + chunk);
        new_count_ = 0;
        const float inv = 1.0f / static_cast<float>(factor_);
        for (std::size_t i = start; i < end; ++i) {
            mic_sum_ += mic[i];
            ref_sum_ += reference[i];
            // A group cut short by the end of a call stays in the sums and phase_, and the next
            // call completes it.
            if (++phase_ < factor_) continue;
            const float m = mic_sum_ * inv;
            const float r = ref_sum_ * inv;
            mic_sum_ = ref_sum_ = 0.0f;
            phase_ = 0;
            if (new_count_ < kRoom) {
                new_mic_[new_count_] = m - 0.9f * prev_mic_;
                ref_history_[max_lag_ + new_count_] = r - 0.9f * prev_ref_;
                ++new_count_;
            }
            prev_mic_ = m;
            prev_ref_ = r;
        }
        if (new_count_ > 0) process_chunk();
    }
}

void DelayEstimator::process_chunk() {
    const std::size_t n = new_count_;
    const std::size_t L = max_lag_;
    float* corr = correlation_.data();
    for (std::size_t l = 0; l < n; ++l) {
        const float x = new_mic_[l];
        // The first L entries hold past reference samples, so stepping back k from here stays
        // inside the buffer even when l is 0 and k is L.
        const float* newest = ref_history_.data() + L + l;
        for (std::size_t k = 0; k <= L; ++k) corr[k] += x * *(newest - k);
        mic_energy_ += x * x;
        ref_energy_ += newest[0] * newest[0];
    }
    std::copy(ref_history_.begin() + static_cast<std::ptrdiff_t>(n),
              ref_history_.begin() + static_cast<std::ptrdiff_t>(n + L), ref_history_.begin());

    // Tying the exponent to n makes the fading follow elapsed samples, not chunk size: 40 samples,
    // or 10 ms, keep 99.67 percent.
    const float d = static_cast<float>(std::pow(0.9967, static_cast<double>(n) / 40.0));
    for (std::size_t k = 0; k <= L; ++k) corr[k] *= d;
    mic_energy_ *= d;
    ref_energy_ *= d;

    seen_ = seen_ > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                  : seen_ + n;
    const float norm = std::sqrt(mic_energy_ * ref_energy_);
    if (norm < 1e-12f || seen_ < kWarmUpSamples) {
        published_.found = false;
        return;
    }

    float peak = corr[0];
    std::size_t p = 0;
    float squares = 0.0f;
    for (std::size_t k = 0; k <= L; ++k) {
        if (corr[k] > peak) {
            peak = corr[k];
            p = k;
        }
        squares += corr[k] * corr[k];
    }

    // An earlier path that reaches half the strongest is the direct one.
    std::size_t chosen = p;
    // With the strongest peak at lag 400, lags 280 to 399 are searched from the earliest, and the
    // first local maximum of at least half its height wins.
    for (std::size_t c = p >= kEarlyWindow ? p - kEarlyWindow : 0; c < p; ++c) {
        if (corr[c] < 0.5f * peak) continue;
        if (c > 0 && corr[c] < corr[c - 1]) continue;
        if (c + 1 > L || corr[c] < corr[c + 1]) continue;
        chosen = c;
        break;
    }

    // Once locked, a local peak near the tracked lag overrides the choice above with only 0.4 of
    // the peak, which keeps the delay from hopping between paths. The bounds 1 and L - 1 keep both
    // neighbours readable.
    if (tracking_) {
        const std::size_t lo =
            std::max<std::size_t>(tracked_lag_ >= kTrackWindow ? tracked_lag_ - kTrackWindow : 0, 1);
        const std::size_t hi = std::min(tracked_lag_ + kTrackWindow, L - 1);
        if (lo <= hi) {
            std::size_t w = lo;
            for (std::size_t k = lo; k <= hi; ++k) {
                if (corr[k] > corr[w]) w = k;
            }
            if (corr[w] >= 0.4f * peak && corr[w] >= corr[w - 1] && w + 1 <= L && corr[w] >= corr[w + 1]) {
                chosen = w;
            }
        }
    }

    float refined = static_cast<float>(chosen);
    if (chosen >= 1 && chosen < L) {
        // A parabola through three points places the top between lags: 0.6, 1.0 and 0.8 give q =
        // -0.6 and a shift of about +0.17, towards the larger neighbour.
        const float a = corr[chosen - 1], b = corr[chosen], e = corr[chosen + 1];
        const float q = a - 2.0f * b + e;
        if (q < -1e-12f) refined += std::clamp(0.5f * (a - e) / q, -0.5f, 0.5f);
    }

    const float delay_ms = refined * 1000.0f / 4000.0f;
    const float confidence = std::max(corr[chosen] / norm, 0.0f);
    const float peak_ratio = peak / std::max(std::sqrt(squares / static_cast<float>(L + 1)), 1e-12f);

    // Acceptance rests on the strongest peak, while the published confidence belongs to the chosen
    // one, which may be lower.
    if (std::max(peak / norm, 0.0f) >= 0.08f && peak_ratio >= 6.0f) {
        tracking_ = true;
        tracked_lag_ = chosen;
        misses_ = 0;
        published_ = DelayEstimate{true, delay_ms, confidence, peak_ratio};
        return;
    }
    misses_ = misses_ > std::numeric_limits<std::uint32_t>::max() - n
                  ? std::numeric_limits<std::uint32_t>::max()
                  : misses_ + static_cast<std::uint32_t>(n);
    if (misses_ > kMissLimit) {
        published_.found = false;
        tracking_ = false;
    }
}

}  // namespace echo_cancellation::delay
