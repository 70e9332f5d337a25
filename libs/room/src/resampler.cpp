#include "room/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace room::jitter {
namespace {

constexpr std::size_t kHalf = Resampler::kSincLength / 2;
constexpr std::size_t kHistory = Resampler::kSincLength + 2;
// The passband edge for 64 taps under a squared Blackman-Harris window, as a
// fraction of Nyquist; the margin also covers the 2 % downward ratio.
constexpr double kCutoff = 0.88;

double blackman_harris(double x) {  // x in [0, 1]
    const double a = 2.0 * std::numbers::pi * x;
    return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
}

}  // namespace

std::expected<Resampler, error::Error> Resampler::create(std::size_t chunk, double max_relative_ratio) {
    if (chunk == 0) return std::unexpected(error::Error(error::Resampler{"empty output chunk"}));
    if (!std::isfinite(max_relative_ratio) || max_relative_ratio < 1.0 || max_relative_ratio > 2.0) {
        return std::unexpected(error::Error(error::Resampler{"ratio limit out of range"}));
    }
    return Resampler(chunk, max_relative_ratio);
}

// The windowed sinc at t samples from its centre.
static double windowed_sinc(double t) {
    if (std::abs(t) >= static_cast<double>(kHalf)) return 0.0;
    const double x = std::numbers::pi * kCutoff * t;
    const double sinc = t == 0.0 ? 1.0 : std::sin(x) / x;
    const double w = blackman_harris(0.5 + t / static_cast<double>(Resampler::kSincLength));
    return kCutoff * sinc * w * w;
}

Resampler::Resampler(std::size_t chunk, double max_relative_ratio)
    : chunk_(chunk),
      max_ratio_(max_relative_ratio),
      max_input_(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk) * max_relative_ratio)) + 2),
      phases_((kOversampling + 3) * kSincLength, 0.0f),
      line_(kHistory + max_input_, 0.0f),
      position_(-static_cast<double>(kHalf)) {
    // Row q + 1 holds the taps for an output q/kOversampling samples after an
    // input sample; rows -1 and kOversampling + 1 pad the cubic interpolation.
    for (std::size_t row = 0; row < kOversampling + 3; ++row) {
        const double frac = (static_cast<double>(row) - 1.0) / kOversampling;
        for (std::size_t m = 0; m < kSincLength; ++m) {
            phases_[row * kSincLength + m] = static_cast<float>(
                windowed_sinc(frac + static_cast<double>(kHalf) - 1.0 - static_cast<double>(m)));
        }
    }
}

double Resampler::step(std::size_t j) const {
    const double r = from_ + (target_ - from_) * static_cast<double>(j + 1) / static_cast<double>(chunk_);
    return 1.0 / r;
}

std::size_t Resampler::input_needed() const {
    double p = position_;
    for (std::size_t j = 0; j + 1 < chunk_; ++j) p += step(j);
    const double need = std::floor(p) + static_cast<double>(kHalf) + 1.0;
    return static_cast<std::size_t>(std::max(need, 0.0));
}

std::size_t Resampler::process(std::span<const float> input, std::span<float> output) {
    const std::size_t n = input_needed();
    if (input.size() != n || output.size() != chunk_ || n > max_input_) return 0;
    std::copy(input.begin(), input.end(), line_.begin() + kHistory);
    const float* x = line_.data() + kHistory;  // x[k] is input sample k; k >= -kHistory
    double p = position_;
    for (std::size_t j = 0; j < chunk_; ++j) {
        const double fl = std::floor(p);
        const auto base = static_cast<std::ptrdiff_t>(fl);
        const double u = (p - fl) * kOversampling;
        const auto ph = std::min(static_cast<std::size_t>(u), kOversampling - 1);
        const auto f = static_cast<float>(u - static_cast<double>(ph));
        // Catmull-Rom weights between the oversampled phases ph and ph + 1.
        const float f2 = f * f, f3 = f2 * f;
        const float w0 = 0.5f * (-f3 + 2.0f * f2 - f), w1 = 0.5f * (3.0f * f3 - 5.0f * f2 + 2.0f);
        const float w2 = 0.5f * (-3.0f * f3 + 4.0f * f2 + f), w3 = 0.5f * (f3 - f2);
        const float* r0 = phases_.data() + ph * kSincLength;
        const float* r1 = r0 + kSincLength;
        const float* r2 = r1 + kSincLength;
        const float* r3 = r2 + kSincLength;
        const float* xs = x + base - static_cast<std::ptrdiff_t>(kHalf) + 1;
        float acc = 0.0f;
        for (std::size_t m = 0; m < kSincLength; ++m) {
            acc += xs[m] * (w0 * r0[m] + w1 * r1[m] + w2 * r2[m] + w3 * r3[m]);
        }
        output[j] = acc;
        p += step(j);
    }
    position_ = p - static_cast<double>(n);
    // Keep the newest kHistory samples (history included) for the next chunk.
    std::copy(line_.begin() + static_cast<std::ptrdiff_t>(n),
              line_.begin() + static_cast<std::ptrdiff_t>(n + kHistory), line_.begin());
    from_ = target_;
    return chunk_;
}

bool Resampler::set_ratio(double ratio) {
    if (!std::isfinite(ratio) || ratio < 1.0 / max_ratio_ || ratio > max_ratio_) return false;
    target_ = ratio;
    return true;
}

void Resampler::set_ratio_now(double ratio) {
    if (set_ratio(ratio)) from_ = ratio;
}

void Resampler::reset() {
    std::fill(line_.begin(), line_.end(), 0.0f);
    position_ = -static_cast<double>(kHalf);
}

}  // namespace room::jitter
