// Pitch period estimation on the denoiser's pitch buffer: a coarse and a fine
// correlation search on a whitened half-rate signal, then a check that the
// period found is not a multiple of the true one.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <utility>

namespace quietgrain::pitch {

inline constexpr std::size_t PITCH_MIN_PERIOD = 60;
inline constexpr std::size_t PITCH_MAX_PERIOD = 768;
inline constexpr std::size_t PITCH_FRAME_SIZE = 960;
inline constexpr std::size_t PITCH_BUF_SIZE = PITCH_MAX_PERIOD + PITCH_FRAME_SIZE;  // 1728

// output[i] = sum over j of x[j] * y[i + j], for i < count.
void pitch_xcorr(std::span<const float> x, std::span<const float> y, std::span<float> output,
                 std::size_t count);

// The two lags whose normalised correlation is highest (best first), over
// xc.size() lags, against reference y with a window of n samples.
std::pair<std::size_t, std::size_t> find_best_pitch(std::span<const float> xc, std::span<const float> y,
                                                    std::size_t n);

// One per denoiser; process() allocates nothing.
class PitchFinder {
public:
    PitchFinder() = default;

    // Period in 48 kHz samples, PITCH_MIN_PERIOD ..= PITCH_MAX_PERIOD, of a
    // buffer of PITCH_BUF_SIZE samples (newest last).
    std::size_t process(std::span<const float> buffer);

    std::size_t last_period() const { return last_period_; }
    float last_gain() const { return last_gain_; }

private:
    static constexpr std::size_t HALF_BUF = PITCH_BUF_SIZE / 2;           // 864
    static constexpr std::size_t HALF_MAX_PERIOD = PITCH_MAX_PERIOD / 2;  // 384
    static constexpr std::size_t HALF_FRAME = PITCH_FRAME_SIZE / 2;       // 480

    // Returns the period at 48 kHz and sets last_period_/last_gain_.
    std::size_t remove_doubling(std::size_t t0);

    std::array<float, HALF_BUF> half_{};                // scratch: the whitened half-rate signal
    std::array<float, PITCH_MAX_PERIOD + 1> lookup_{};  // scratch: quarter-rate reference, then energies
    std::array<float, HALF_FRAME / 2> target_{};        // scratch: quarter-rate target
    std::array<float, HALF_MAX_PERIOD - 90> xcorr_{};   // scratch: 294 correlations
    std::size_t last_period_ = 0;                       // persistent, 48 kHz samples
    float last_gain_ = 0.0f;                            // persistent
};

}  // namespace quietgrain::pitch
