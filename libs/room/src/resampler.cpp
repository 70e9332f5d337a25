#include "room/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace room::jitter {
namespace {

constexpr std::size_t kTaps = Resampler::kSincLength;
constexpr std::size_t kHalf = kTaps / 2;
constexpr std::size_t kHistory = kTaps + 2;
// The passband edge for 64 taps under a squared Blackman-Harris window, as a
// fraction of Nyquist; the margin also covers the 2 % downward ratio.
constexpr double kCutoff = 0.88;

double blackman_harris(double x) {  // x in [0, 1]
    const double a = 2.0 * std::numbers::pi * x;
    return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
}

// The windowed sinc at t samples from its centre.
double windowed_sinc(double t) {
    if (std::abs(t) >= static_cast<double>(kHalf)) return 0.0;
    const double x = std::numbers::pi * kCutoff * t;
    const double sinc = t == 0.0 ? 1.0 : std::sin(x) / x;
    const double w = blackman_harris(0.5 + t / static_cast<double>(kTaps));
    return kCutoff * sinc * w * w;
}

// Row q holds the taps for an output q / kPhases samples after an input
// sample; tap m weighs the input kHalf - 1 - m samples before that one.
const float* kernel_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t((Resampler::kPhases + 1) * kTaps);
        for (std::size_t row = 0; row <= Resampler::kPhases; ++row) {
            const double frac = static_cast<double>(row) / Resampler::kPhases;
            for (std::size_t m = 0; m < kTaps; ++m) {
                t[row * kTaps + m] = static_cast<float>(
                    windowed_sinc(frac + static_cast<double>(kHalf) - 1.0 - static_cast<double>(m)));
            }
        }
        return t;
    }();
    return table.data();
}

// Eight lanes: one AVX register where the processor has it (the x86-64-v3
// variant of process() below), two SSE or NEON registers otherwise.
using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
static_assert(kLanes == 8 && Resampler::kSincLength % (2 * kLanes) == 0);

// The input under two neighbouring kernel rows, blended by f in [0, 1). Two
// accumulators per row keep the additions from waiting on each other.
// (Vectors stay local: passing them by value would tie the ABI to the
// instruction set.)
inline float interpolate(const float* x, const float* row0, const float* row1, float f) {
    Lanes a0{}, a1{}, b0{}, b1{}, x0, x1, r;
    for (std::size_t m = 0; m < kTaps; m += 2 * kLanes) {
        std::memcpy(&x0, x + m, sizeof x0);
        std::memcpy(&x1, x + m + kLanes, sizeof x1);
        std::memcpy(&r, row0 + m, sizeof r);
        a0 += x0 * r;
        std::memcpy(&r, row0 + m + kLanes, sizeof r);
        a1 += x1 * r;
        std::memcpy(&r, row1 + m, sizeof r);
        b0 += x0 * r;
        std::memcpy(&r, row1 + m + kLanes, sizeof r);
        b1 += x1 * r;
    }
    a0 += a1;
    a0 += f * ((b0 + b1) - a0);
    // A pairwise sum: three dependent additions instead of eight.
    return ((a0[0] + a0[4]) + (a0[1] + a0[5])) + ((a0[2] + a0[6]) + (a0[3] + a0[7]));
}

}  // namespace

std::expected<Resampler, error::Error> Resampler::create(std::size_t chunk, double max_relative_ratio) {
    if (chunk == 0) return std::unexpected(error::Error(error::Resampler{"empty output chunk"}));
    if (!std::isfinite(max_relative_ratio) || max_relative_ratio < 1.0 || max_relative_ratio > 2.0) {
        return std::unexpected(error::Error(error::Resampler{"ratio limit out of range"}));
    }
    return Resampler(chunk, max_relative_ratio);
}

Resampler::Resampler(std::size_t chunk, double max_relative_ratio)
    : chunk_(chunk),
      max_ratio_(max_relative_ratio),
      max_input_(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk) * max_relative_ratio)) + 2),
      table_(kernel_table()),
      line_(kHistory + max_input_, 0.0f),
      position_(-static_cast<double>(kHalf)) {}

// The input step after output j of a chunk ramps linearly from 1 / from to
// 1 / target, so the position of output j has a closed form that
// input_needed() and process() compute identically.
Resampler::Ramp Resampler::ramp() const {
    const double a = 1.0 / from_;
    return {a, (1.0 / target_ - a) / (2.0 * static_cast<double>(chunk_))};
}

inline double Resampler::Ramp::offset(std::size_t j) const {
    const auto k = static_cast<double>(j);
    return k * first_step + half_slope * k * (k + 1.0);
}

std::size_t Resampler::input_needed() const {
    const double need = std::floor(position_ + ramp().offset(chunk_ - 1)) + static_cast<double>(kHalf) + 1.0;
    return static_cast<std::size_t>(std::max(need, 0.0));
}

// Not under ThreadSanitizer: its runtime is not ready when the loader runs
// the clones' resolver, so the program would crash before main.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
std::size_t
Resampler::process(std::span<const float> input, std::span<float> output) {
    const std::size_t n = input_needed();
    if (input.size() != n || output.size() != chunk_ || n > max_input_) return 0;
    std::copy(input.begin(), input.end(), line_.begin() + kHistory);
    const float* x = line_.data() + kHistory;  // x[k] is input sample k; k >= -kHistory
    const Ramp r = ramp();
    for (std::size_t j = 0; j < chunk_; ++j) {
        const double p = position_ + r.offset(j);
        // p > -kHistory, so truncation and one correction give the floor.
        auto base = static_cast<std::ptrdiff_t>(p);
        if (static_cast<double>(base) > p) --base;
        const double u = (p - static_cast<double>(base)) * kPhases;
        const auto ph = std::min(static_cast<std::size_t>(u), kPhases - 1);
        const float* row = table_ + ph * kTaps;
        const float* xs = x + base - static_cast<std::ptrdiff_t>(kHalf) + 1;
        output[j] = interpolate(xs, row, row + kTaps, static_cast<float>(u - static_cast<double>(ph)));
    }
    position_ += r.offset(chunk_) - static_cast<double>(n);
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
