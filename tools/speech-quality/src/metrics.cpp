/*
 * Computes the figures behind a Score. score() first cuts the three signals to one aligned
 * stretch, then takes the SI-SDR of the input and the output against the same clean speech. It
 * finds the pauses in the clean speech alone and applies that one mask to both signals, so the
 * noise powers before and after come from the same moments. Sums are kept in double, though the
 * samples are float.
 */
#include "speech_quality/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace speech_quality {

namespace {

double mean(std::span<const float> x) {
    double s = 0;
    for (const float v : x) s += v;
    return x.empty() ? 0.0 : s / static_cast<double>(x.size());
}

double to_db(double power) {
    return power > 0 ? 10.0 * std::log10(power) : -std::numeric_limits<double>::infinity();
}

}  // namespace

double si_sdr_db(std::span<const float> reference, std::span<const float> estimate) {
    const std::size_t n = std::min(reference.size(), estimate.size());
    const double mr = mean(reference.first(n));
    const double me = mean(estimate.first(n));
    double dot = 0, rr = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = reference[i] - mr;
        dot += r * (estimate[i] - me);
        rr += r * r;
    }
    if (rr == 0) return -std::numeric_limits<double>::infinity();
    // The gain that fits the reference best to the estimate in the least-squares sense. For
    // reference (1, -1, 1, -1) and estimate (3, -1, 1, -3), alpha is 8 / 4 = 2, the target energy
    // 16 and the residual 4, which gives 6.02 dB.
    const double alpha = dot / rr;
    double target = 0, residual = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = alpha * (reference[i] - mr);
        const double e = (estimate[i] - me) - t;
        target += t * t;
        residual += e * e;
    }
    if (residual == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(target / residual);
}

std::vector<bool> pause_frames(std::span<const float> clean, std::size_t frame, double below_peak_db) {
    // A last partial frame is dropped: 1000 samples in frames of 480 give 2 frames. The frame
    // length must not be zero.
    const std::size_t frames = clean.size() / frame;
    std::vector<double> power(frames);
    double peak = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        double s = 0;
        for (std::size_t i = 0; i < frame; ++i)
            s += static_cast<double>(clean[f * frame + i]) * clean[f * frame + i];
        power[f] = s / static_cast<double>(frame);
        peak = std::max(peak, power[f]);
    }
    const double threshold = peak * std::pow(10.0, -below_peak_db / 10.0);
    std::vector<bool> mask(frames);
    // The comparison is strict, so wholly silent speech, with peak and threshold both 0, has no
    // pause frames.
    for (std::size_t f = 0; f < frames; ++f) mask[f] = power[f] < threshold;
    return mask;
}

double masked_power(std::span<const float> signal, const std::vector<bool>& mask, std::size_t frame) {
    double s = 0;
    std::size_t n = 0;
    // The mask must have been made with the same frame length.
    for (std::size_t f = 0; f < mask.size() && (f + 1) * frame <= signal.size(); ++f) {
        if (!mask[f]) continue;
        for (std::size_t i = 0; i < frame; ++i)
            s += static_cast<double>(signal[f * frame + i]) * signal[f * frame + i];
        n += frame;
    }
    return n == 0 ? 0.0 : s / static_cast<double>(n);
}

Score score(std::span<const float> clean, std::span<const float> noisy, std::span<const float> processed,
            std::size_t delay, std::size_t skip) {
    Score s;
    std::size_t n = std::min(clean.size(), noisy.size());
    // The size check keeps the unsigned subtraction from wrapping when the output is no longer
    // than the delay.
    n = processed.size() > delay ? std::min(n, processed.size() - delay) : 0;
    // With nothing left after the warm-up, the Score keeps its zero defaults.
    if (n <= skip) return s;
    const auto c = clean.subspan(skip, n - skip);
    const auto x = noisy.subspan(skip, n - skip);
    const auto y = processed.subspan(skip + delay, n - skip);
    s.si_sdr_in_db = si_sdr_db(c, x);
    s.si_sdr_out_db = si_sdr_db(c, y);
    const auto mask = pause_frames(c);
    s.pause_frames = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
    s.pause_in_db = to_db(masked_power(x, mask));
    s.pause_out_db = to_db(masked_power(y, mask));
    return s;
}

}  // namespace speech_quality
