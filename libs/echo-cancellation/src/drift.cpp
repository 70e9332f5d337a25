/*
 * Measures how fast the echo delay drifts and resamples the reference by a matching ratio.
 * DriftTracker takes one delay per 10 ms frame, keeps a ring of sparse points and fits a straight
 * line whose negated slope becomes the ratio. RefResampler takes a ratio with each frame, smooths
 * it and moves a fractional read position through its history, interpolating between precomputed
 * windowed-sinc filters. In the tracker, each early return leaves the previous ratio standing.
 */
#include "echo_cancellation/drift.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace echo_cancellation::drift {

namespace {

constexpr std::uint32_t kFramesPerPoint = 50;  // a point every 0.5 s
constexpr double kJumpMs = 1.0;
constexpr std::uint32_t kJumpsToRestart = 6;
constexpr std::uint64_t kMinPoints = 16;
constexpr double kMinSpanSeconds = 8.0;
constexpr double kMaxResidualMs = 0.3;
constexpr double kDeadBand = 8e-6;
constexpr double kMaxRatio = 0.002;

// I0 by exactly 39 terms of its power series.
double bessel_i0_fixed(double z) {
    const double quarter = z * z / 4.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 39; ++k) {
        term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
    }
    return sum;
}

}  // namespace

void DriftTracker::update(const delay::DelayEstimate& estimate) {
    // The clock advances even on frames without an estimate, so points on both sides of a gap keep
    // their true distance in time.
    clock_ += 0.01;
    if (++frames_ < kFramesPerPoint) return;
    frames_ = 0;
    if (!estimate.found) return;
    const double d = estimate.delay_ms;

    if (count_ > 0) {
        // Adding kPoints before subtracting 1 keeps the unsigned index from wrapping when next_ is
        // 0.
        const double last = delays_[(next_ + kPoints - 1) % kPoints];
        if (std::abs(d - last) > kJumpMs) {
            ++jumps_;
            if (jumps_ < kJumpsToRestart) return;
            // The delay moved for good: start a new history from here. The
            // jump count stays, so one more jump restarts it again.
            count_ = 0;
            next_ = 0;
        } else {
            jumps_ = 0;
        }
    }

    times_[next_] = clock_;
    delays_[next_] = d;
    next_ = (next_ + 1) % kPoints;
    count_ = std::min<std::uint64_t>(count_ + 1, kPoints);
    if (count_ < kMinPoints) return;

    // Slots 0 to n - 1 are the valid ones, both while the ring fills from 0 and once it is full.
    // After wrapping they are out of time order, which the sums and min/max below do not mind.
    const std::size_t n = count_;
    double t_mean = 0.0, d_mean = 0.0;
    double t_min = times_[0], t_max = times_[0];
    for (std::size_t i = 0; i < n; ++i) {
        t_mean += times_[i];
        d_mean += delays_[i];
        t_min = std::min(t_min, times_[i]);
        t_max = std::max(t_max, times_[i]);
    }
    t_mean /= static_cast<double>(n);
    d_mean /= static_cast<double>(n);
    // Sixteen points half a second apart span only 7.5 s, so this asks for more than the point
    // count does.
    if (t_max - t_min < kMinSpanSeconds) return;

    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sxx += (times_[i] - t_mean) * (times_[i] - t_mean);
        sxy += (times_[i] - t_mean) * (delays_[i] - d_mean);
    }
    if (sxx < 1e-9) return;
    const double slope = sxy / sxx;  // ms per second

    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = delays_[i] - (d_mean + slope * (times_[i] - t_mean));
        residual += e * e;
    }
    if (std::sqrt(residual / static_cast<double>(n)) > kMaxResidualMs) return;

    // Milliseconds per second become a plain ratio: a delay growing by 0.1 ms/s gives -0.0001,
    // while 0.005 ms/s gives 5e-6 in size and falls in the dead band.
    const double r = -slope * 0.001;
    ratio_ = std::abs(r) < kDeadBand ? 0.0 : std::clamp(r, -kMaxRatio, kMaxRatio);
}

// Row i holds the filter for a fraction i / kPhases of a sample, centred on tap 7. The extra last
// row lets process() blend row h with row h + 1 even for the highest h. Dividing by the sum gives
// each row unit gain for a constant signal.
RefResampler::RefResampler(std::size_t frame)
    : table_((kPhases + 1) * kTaps), history_(kHistory + frame, 0.0f), frame_(frame) {
    const double i0_7 = bessel_i0_fixed(7.0);
    for (std::size_t i = 0; i <= kPhases; ++i) {
        std::array<double, kTaps> taps{};
        double sum = 0.0;
        for (std::size_t j = 0; j < kTaps; ++j) {
            const double x =
                static_cast<double>(j) - 7.0 - static_cast<double>(i) / static_cast<double>(kPhases);
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double u = x / 8.0;
            const double window =
                std::abs(u) >= 1.0 ? 0.0 : bessel_i0_fixed(7.0 * std::sqrt(1.0 - u * u)) / i0_7;
            taps[j] = sinc * window;
            sum += taps[j];
        }
        for (std::size_t j = 0; j < kTaps; ++j) table_[i * kTaps + j] = static_cast<float>(taps[j] / sum);
    }
}

void RefResampler::reset() {
    std::fill(history_.begin(), history_.end(), 0.0f);
    read_offset_ = kStartOffset;
    smoothed_ratio_ = 0.0;
}

void RefResampler::process(std::span<float> samples, double ratio) {
    assert(samples.size() == frame_);
    if (samples.size() != frame_) return;
    // Each frame closes 2 percent of the gap, so a new ratio is about 64 percent in effect after
    // 50 frames.
    smoothed_ratio_ += (ratio - smoothed_ratio_) * 0.02;
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(frame_), history_.end(), history_.begin());
    std::copy(samples.begin(), samples.end(), history_.begin() + static_cast<std::ptrdiff_t>(kHistory));
    for (std::size_t k = 0; k < frame_; ++k) {
        // At either end of the history the correction pauses: the offset
        // never jumps, so the reference's alignment moves only as fast as
        // the clocks drift apart, which the block canceller follows.
        read_offset_ = std::clamp(read_offset_, kMinOffset, kMaxOffset);
        // An offset of exactly 96.0 gives a whole t, so row 0 is used unblended and the output is
        // the input 96 samples late.
        const double t = static_cast<double>(kHistory + k) - read_offset_;
        const double b = std::floor(t);
        const double p = (t - b) * static_cast<double>(kPhases);
        const double h = std::floor(p);
        const float mu = static_cast<float>(p - h);
        const float* lo = table_.data() + static_cast<std::size_t>(h) * kTaps;
        const float* hi = lo + kTaps;
        const float* x = history_.data() + static_cast<std::size_t>(b) - 7;
        float acc = 0.0f;
        for (std::size_t m = 0; m < kTaps; ++m) acc += x[m] * (lo[m] + mu * (hi[m] - lo[m]));
        samples[k] = acc;
        // A positive ratio shrinks the offset, so reading runs faster than writing: 0.0001 over
        // 160 samples moves it by 0.016.
        read_offset_ -= smoothed_ratio_;
    }
}

}  // namespace echo_cancellation::drift
