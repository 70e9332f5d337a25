/*
 * Finds the lag between render and capture by adapting a bank of FIR filters, each covering a
 * later, shifted stretch of the render ring. For each sub-block, update lets run_core predict the
 * capture and adapt each filter, then takes the strongest tap of the reliable filter with the
 * smallest error as the lag. With pre-echo detection on, it also looks for an earlier tap group
 * that already explains much of the capture. That search relies on last_winner_ from a previous
 * call, because partial errors are gathered for that one filter only.
 */
#include "echowell_aec3/matched_filter.hpp"

#include <algorithm>
#include <cmath>

namespace echowell_aec3::matched_filter {
namespace {
constexpr float kCaptureClipLevel = 32000.0f;
constexpr int kMinPreEchoUpdates = 50;
}  // namespace

// Members initialise in declaration order, so filter_length_ must be declared ahead of the vectors
// sized from it. It must also be a multiple of 4, since the grouped loops read taps k to k + 3.
MatchedFilter::MatchedFilter(echowell_simd::SimdBackend backend, std::size_t sub_block_size,
                             std::size_t window_sub_blocks, std::size_t num_filters,
                             std::size_t alignment_shift_sub_blocks, bool detect_pre_echo,
                             float excitation_limit, float smoothing_fast, float smoothing_slow,
                             float matching_threshold)
    : backend_(backend),
      sub_block_(sub_block_size),
      filter_length_(window_sub_blocks * sub_block_size),
      shift_(alignment_shift_sub_blocks * sub_block_size),
      detect_pre_echo_(detect_pre_echo),
      excitation_limit_(excitation_limit),
      smoothing_fast_(smoothing_fast),
      smoothing_slow_(smoothing_slow),
      threshold_(matching_threshold),
      filters_(num_filters, std::vector<float>(filter_length_, 0.0f)),
      instantaneous_error_(filter_length_ / 4, 0.0f),
      scratch_(filter_length_, 0.0f) {
    if (detect_pre_echo_)
        accumulated_error_.assign(num_filters, std::vector<float>(filter_length_ / 4, 1.0f));
}

// Without clear_pre_echo the accumulated errors and their update count survive, so pre-echo
// detection need not warm up again.
void MatchedFilter::reset(bool clear_pre_echo) {
    for (auto& h : filters_) std::fill(h.begin(), h.end(), 0.0f);
    winner_lag_.reset();
    reported_lag_.reset();
    if (clear_pre_echo) {
        for (auto& a : accumulated_error_) std::fill(a.begin(), a.end(), 1.0f);
        pre_echo_updates_ = 0;
    }
}

float MatchedFilter::run_core(std::size_t n, std::span<const float> x, std::size_t p0,
                              std::span<const float> y, float smoothing, float threshold_energy,
                              bool accumulate_error, bool& updated) {
    std::vector<float>& h = filters_[n];
    const std::size_t ring = x.size();
    const std::size_t length = filter_length_;
    const bool vector = backend_ == echowell_simd::SimdBackend::Neon;
    // Cleared only for the filter being accumulated, so runs of the other filters leave its
    // partial errors intact for update.
    if (accumulate_error) std::fill(instantaneous_error_.begin(), instantaneous_error_.end(), 0.0f);
    float error_sum = 0.0f;
    std::size_t p = p0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        // A contiguous copy of the render stretch, so that both cores read
        // x[p + k] without wrapping.
        const float* xs = nullptr;
        if (p + length <= ring) {
            xs = x.data() + p;
        } else {
            // With a ring of 100, p = 90 and length 32, 10 samples come from the end and 22 from
            // the start.
            const std::size_t first = ring - p;
            std::copy(x.begin() + static_cast<long>(p), x.end(), scratch_.begin());
            std::copy(x.begin(), x.begin() + static_cast<long>(length - first),
                      scratch_.begin() + static_cast<long>(first));
            xs = scratch_.data();
        }
        float s = 0.0f;
        float x2 = 0.0f;
        if (accumulate_error) {
            for (std::size_t k = 0; k < length; k += 4) {
                const float group =
                    (h[k] * xs[k] + h[k + 1] * xs[k + 1]) + (h[k + 2] * xs[k + 2] + h[k + 3] * xs[k + 3]);
                s += group;
                x2 +=
                    (xs[k] * xs[k] + xs[k + 1] * xs[k + 1]) + (xs[k + 2] * xs[k + 2] + xs[k + 3] * xs[k + 3]);
                // Error of the prediction from taps 0 to k + 3 alone; summed over the sub-block,
                // it shows how early in the filter the echo is already explained.
                const float e = y[i] - s;
                instantaneous_error_[k / 4] += e * e;
            }
        } else if (vector) {
            float sl[4] = {0, 0, 0, 0};
            float xl[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < length; k += 4) {
                for (std::size_t l = 0; l < 4; ++l) {
                    sl[l] += h[k + l] * xs[k + l];
                    xl[l] += xs[k + l] * xs[k + l];
                }
            }
            s = (sl[0] + sl[1]) + (sl[2] + sl[3]);
            x2 = (xl[0] + xl[1]) + (xl[2] + xl[3]);
        } else {
            for (std::size_t k = 0; k < length; ++k) {
                s += h[k] * xs[k];
                x2 += xs[k] * xs[k];
            }
        }
        const float e = y[i] - s;
        error_sum += e * e;
        // Clipped capture would teach the filter distortion, and weak render would make the
        // division by x2 blow up the step. Adaptation happens per sample, so the next prediction
        // already uses the new taps.
        if (std::fabs(y[i]) < kCaptureClipLevel && x2 > threshold_energy) {
            const float alpha = smoothing * e / x2;
            for (std::size_t k = 0; k < length; ++k) h[k] += alpha * xs[k];
            updated = true;
        }
        // Higher ring indices hold older render samples, so the next capture sample starts one
        // index lower.
        p = p == 0 ? ring - 1 : p - 1;
    }
    return error_sum;
}

void MatchedFilter::update(std::span<const float> x, std::size_t r, std::span<const float> y,
                           bool use_slow_smoothing) {
    float anchor = 0.0f;
    for (float v : y) anchor += v * v;
    const float smoothing = use_slow_smoothing ? smoothing_slow_ : smoothing_fast_;
    // Scaled by the filter length because x2 sums that many squares: 512 taps and a limit of 150
    // give 11,520,000.
    const float threshold_energy = static_cast<float>(filter_length_) * excitation_limit_ * excitation_limit_;
    const std::size_t ring = x.size();

    winner_lag_.reset();
    reported_lag_.reset();
    float winner_error = anchor;
    std::int32_t winner_index = -1;
    std::optional<std::size_t> previous_candidate;

    for (std::size_t n = 0; n < filters_.size(); ++n) {
        const std::size_t s = n * shift_;
        // Starts at the oldest sample of the sub-block: r = 40, s = 96 and 4 samples give 139, and
        // the fourth capture sample then reads from 136, which is r + s.
        const std::size_t p0 = (r + s + sub_block_ - 1) % ring;
        const bool accumulate = detect_pre_echo_ && static_cast<std::int32_t>(n) == last_winner_;
        bool updated = false;
        const float error_sum = run_core(n, x, p0, y, smoothing, threshold_energy, accumulate, updated);

        const std::vector<float>& h = filters_[n];
        std::size_t peak = 0;
        float peak_value = h[0] * h[0];
        for (std::size_t k = 1; k < filter_length_; ++k) {
            const float v = h[k] * h[k];
            // On equal energy an even tap replaces an odd one; otherwise the earlier tap stays.
            if (v > peak_value || (v == peak_value && (peak % 2 == 1) && (k % 2 == 0))) {
                peak = k;
                peak_value = v;
            }
        }
        // Peaks near either end of the filter are not trusted. A silent capture has anchor 0, so
        // no filter can pass the strict error test.
        const bool reliable = peak > 2 && peak < filter_length_ - 10 && error_sum < threshold_ * anchor;
        const std::size_t candidate = peak + s;
        if (updated && reliable && error_sum < winner_error) {
            winner_error = error_sum;
            // Overlapping filters can see the same echo: with a shift of 384, tap 400 of filter 0
            // and tap 16 of filter 1 both mean lag 400. The win is then credited to the earlier
            // filter, where more taps precede the peak.
            if (previous_candidate && *previous_candidate == candidate) {
                winner_lag_ = candidate;
                winner_index = static_cast<std::int32_t>(n) - 1;
            } else {
                winner_lag_ = candidate;
                winner_index = static_cast<std::int32_t>(n);
            }
        }
        previous_candidate = candidate;
    }

    if (!winner_lag_) return;
    MatchedLag reported{*winner_lag_, *winner_lag_};
    // The partial errors belong to last_winner_, so after a change of winner they say nothing
    // about the new one, and the main lag serves as the pre-echo lag.
    if (!detect_pre_echo_ || winner_index != last_winner_) {
        last_winner_ = winner_index;
        reported_lag_ = reported;
        return;
    }
    std::vector<float>& a = accumulated_error_[static_cast<std::size_t>(winner_index)];
    if (anchor > 1.0f) {
        for (std::size_t j = 0; j < a.size(); ++j) {
            const float v = instantaneous_error_[j] / anchor;
            // Follows a lower error at once and a higher one slowly; the starting value 1 stands
            // for no reduction of the capture energy.
            a[j] = v < a[j] ? v : a[j] + 0.015f * (v - a[j]);
        }
        ++pre_echo_updates_;
    }
    if (pre_echo_updates_ >= kMinPreEchoUpdates) {
        const std::size_t shift = static_cast<std::size_t>(winner_index) * shift_;
        std::size_t q = *winner_lag_ - shift;
        const std::size_t m = std::min<std::size_t>(a.size(), q / 4);
        // Walks back from the main peak while the error stays at or below half the capture energy.
        // With q = 40, groups 9 to 7 passing and group 6 at 0.8, q ends at 4 * 7 + 3 = 31.
        for (std::size_t k = m; k-- > 0;) {
            if (a[k] > 0.5f) break;
            q = 4 * k + 3;
        }
        reported.pre_echo_lag = q + shift;
    }
    last_winner_ = winner_index;
    reported_lag_ = reported;
}

}  // namespace echowell_aec3::matched_filter
