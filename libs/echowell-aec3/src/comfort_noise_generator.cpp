/*
 * Tracks the background noise in the capture spectrum and synthesises random-phase noise of
 * matching level. Each call first updates the estimates, unless the capture is saturated, and then
 * fills one lower and one upper band spectrum per channel. A slowly rising initial estimate is
 * used at first and later gives way to the main one. Counter, estimates and random seed carry over
 * between calls, so the output depends on the calls before.
 */
#include "echowell_aec3/comfort_noise_generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace echowell_aec3::comfort_noise_generator {
namespace {
constexpr int kNoiseFrozenBlocks = 50;
constexpr int kInitialPhaseBlocks = 1000;
constexpr float kInitialNoise = 1000000.0f;

// sqrt(2) * sin(2 pi n / 32): the sqrt(2) restores the power that the
// cross-fade of uncorrelated noise frames loses in synthesis.
const std::array<float, 32>& sine_table() {
    static const std::array<float, 32> t = [] {
        std::array<float, 32> v{};
        for (int n = 0; n < 32; ++n) {
            v[n] = static_cast<float>(std::numbers::sqrt2 * std::sin(2.0 * std::numbers::pi * n / 32.0));
        }
        return v;
    }();
    return t;
}
}  // namespace

ComfortNoiseGenerator::ComfortNoiseGenerator(const config::EchoCanceller3Config& config,
                                             echowell_simd::SimdBackend backend, std::size_t capture_channels)
    : backend_(backend),
      noise_floor_(64.0f * std::pow(10.0f, (config.noise_floor_dbfs + 90.30899f) * 0.1f)),
      smoothed_(capture_channels, PowerSpectrum{}),
      n2_(capture_channels, PowerSpectrum{}),
      n2_initial_(capture_channels, PowerSpectrum{}) {
    // Starting far up lets the estimate fall quickly to the real noise, whereas climbing from
    // below would take very long at its slow rate of rise.
    for (auto& n : n2_) n.fill(kInitialNoise);
}

void ComfortNoiseGenerator::compute(bool saturated_capture, std::span<const PowerSpectrum> input,
                                    std::span<FftData> lower, std::span<FftData> upper) {
    const std::size_t channels = n2_.size();
    // A saturated block would distort the estimates, so they are left as they were and noise is
    // still produced from them.
    if (!saturated_capture) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
                smoothed_[ch][k] += 0.1f * (input[ch][k] - smoothed_[ch][k]);
        }
        if (counter_ > kNoiseFrozenBlocks) {
            for (std::size_t ch = 0; ch < channels; ++ch) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                    const float s = smoothed_[ch][k];
                    float& n = n2_[ch][k];
                    // Falls fast and rises slowly, so speech hardly lifts the estimate. From 1000,
                    // a smoothed power of 100 gives about 190, while any louder input gives only
                    // 1000.2.
                    n = s < n ? (0.9f * s + 0.1f * n) * 1.0002f : n * 1.0002f;
                }
            }
        }
        if (has_initial_) {
            // The counter advances only during the initial phase and then rests at 1000, which
            // keeps the tracking condition above fulfilled.
            if (++counter_ == kInitialPhaseBlocks) {
                has_initial_ = false;
            } else {
                for (std::size_t ch = 0; ch < channels; ++ch) {
                    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                        float& ni = n2_initial_[ch][k];
                        const float n = n2_[ch][k];
                        // Starting from zero, this closes 0.1 percent of the gap per block, so
                        // against 1000000 the first step gives 1000. It drops to the main estimate
                        // at once when that is lower.
                        ni = n > ni ? ni + 0.001f * (n - ni) : n;
                    }
                }
            }
        }
        for (std::size_t ch = 0; ch < channels; ++ch) {
            for (float& v : n2_[ch]) v = std::max(v, noise_floor_);
            if (has_initial_) {
                for (float& v : n2_initial_[ch]) v = std::max(v, noise_floor_);
            }
        }
    }

    std::array<int, 64> re_index{};
    std::array<int, 64> im_index{};
    for (std::size_t k = 1; k < 64; ++k) {
        seed_ = (seed_ * 69069u + 1u) & 0x7FFFFFFFu;
        // The seed has 31 bits, so the shift leaves an index from 0 to 31.
        re_index[k] = static_cast<int>(seed_ >> 26);
        // Eight entries are a quarter turn, which makes the imaginary part a cosine to the real
        // part's sine. The phase is thus random but the magnitude fixed. The mask wraps the index:
        // 28 becomes 4.
        im_index[k] = (re_index[k] + 8) & 31;
    }

    const auto& table = sine_table();
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const PowerSpectrum& estimate = has_initial_ ? n2_initial_[ch] : n2_[ch];
        PowerSpectrum amplitude;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) amplitude[k] = std::sqrt(estimate[k]);
        // The upper band has no estimate of its own, so it gets a flat level, the mean amplitude
        // of the 33 bins from 32 to 64.
        float level = 0.0f;
        for (std::size_t k = 32; k < kFftLengthBy2Plus1; ++k) level += amplitude[k];
        level /= 33.0f;
        FftData& lo = lower[ch];
        FftData& hi = upper[ch];
        lo.re[0] = lo.re[64] = hi.re[0] = hi.re[64] = 0.0f;
        lo.im[0] = lo.im[64] = hi.im[0] = hi.im[64] = 0.0f;
        // Both bands and all channels share the same random indices, so they differ in amplitude
        // only.
        for (std::size_t k = 1; k < 64; ++k) {
            lo.re[k] = amplitude[k] * table[re_index[k]];
            lo.im[k] = amplitude[k] * table[im_index[k]];
            hi.re[k] = level * table[re_index[k]];
            hi.im[k] = level * table[im_index[k]];
        }
    }
}

}  // namespace echowell_aec3::comfort_noise_generator
