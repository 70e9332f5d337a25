/*
 * Checks the metrics, the mixing and the floor checks on synthetic signals whose right answers can
 * be worked out by hand, so no speech or noise tool is run. tone() stands in for speech and
 * noise() for the disturbance, with fixed seeds so that a run can be repeated. The expected
 * decibels follow from the amplitudes chosen, with tolerances for the randomness of the noise.
 */
#include "speech_quality/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "speech_quality/fixtures.hpp"
#include "speech_quality/harness.hpp"

namespace {

using namespace speech_quality;

std::vector<float> tone(std::size_t n, float amplitude) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
    return v;
}

std::vector<float> noise(std::size_t n, float sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(SiSdr, IgnoresScaleAndMeasuresAddedNoise) {
    const auto s = tone(48000, 0.5f);
    auto scaled = s;
    for (float& x : scaled) x *= 0.1f;
    // Only float rounding separates the scaled copy from the original, so the ratio is huge but
    // need not be infinite.
    EXPECT_GT(si_sdr_db(s, scaled), 100.0);
    // Noise 10 dB below the signal's power.
    const auto n = noise(48000, std::sqrt(0.125f / 10.0f), 1);
    // A sine of amplitude 0.5 has a mean power of 0.5 * 0.5 / 2 = 0.125, which is where the noise
    // level above comes from.
    std::vector<float> noisy(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) noisy[i] = s[i] + n[i];
    EXPECT_NEAR(si_sdr_db(s, noisy), 10.0, 0.2);
}

TEST(MixAtSnr, HitsTheRequestedRatio) {
    const auto s = tone(48000, 0.3f);
    const auto n = noise(48000, 1.0f, 2);
    for (const double snr : {0.0, 5.0, 10.0})
        EXPECT_NEAR(si_sdr_db(s, mix_at_snr(s, n, snr)), snr, 0.2) << snr;
}

TEST(Score, AlignsByTheDelayAndMeasuresNoiseInPauses) {
    // Speech in the middle second only; the rest is pause.
    std::vector<float> clean(3 * 48000, 0.0f);
    const auto t = tone(48000, 0.3f);
    std::copy(t.begin(), t.end(), clean.begin() + 48000);
    const auto n = noise(clean.size(), 0.01f, 3);
    std::vector<float> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + n[i];
    // A "denoiser" that is 480 samples late and halves the noise amplitude.
    const std::size_t delay = 480;
    std::vector<float> out(clean.size() + delay, 0.0f);
    for (std::size_t i = 0; i < clean.size(); ++i) out[i + delay] = clean[i] + 0.5f * n[i];
    const auto s = score(clean, noisy, out, delay, 4800);
    // Half the noise amplitude is a quarter of its power, and 10 * log10(4) is 6.02 dB.
    EXPECT_NEAR(s.si_sdr_improvement_db(), 6.02, 0.1);
    EXPECT_NEAR(s.pause_reduction_db(), 6.02, 0.1);
    // A sigma of 0.01 is a power of 0.0001, or -40 dB.
    EXPECT_NEAR(s.pause_in_db, -40.0, 0.3);
    // After the 4800 skipped samples, 90 silent frames remain before the tone and 100 after it,
    // 190 in all.
    EXPECT_GT(s.pause_frames, 150u);
    // Scored without the delay, the same output is no better than the input.
    EXPECT_LT(score(clean, noisy, out, 0, 4800).si_sdr_improvement_db(), 0.0);
}

TEST(Shortfalls, NameEveryMixtureThatMissesItsNoisesFloor) {
    // With the input ratio fixed at 0 dB, the output ratio is itself the gain.
    const auto row = [](NoiseKind noise, double gain, double reduction, std::size_t latency,
                        std::size_t pauses) {
        Score s;
        s.si_sdr_in_db = 0.0;
        s.si_sdr_out_db = gain;
        s.pause_in_db = -30.0;
        s.pause_out_db = -30.0 - reduction;
        s.pause_frames = pauses;
        return Row{{noise, 0.0}, s, latency};
    };
    const Floor floors[] = {{NoiseKind::Pink, 3.0, 15.0}, {NoiseKind::Brown, 4.0, 18.0}};
    const Row rows[] = {row(NoiseKind::Pink, 3.0, 15.0, 576, 101),           // exactly at the floor
                        row(NoiseKind::Brown, 3.5, 20.0, 576, 300),          // gain short
                        row(NoiseKind::Pink, 9.0, 10.0, 480, 100),           // reduction, latency, pauses
                        row(NoiseKind::HumAndNoise, -5.0, -5.0, 576, 300)};  // no floor for this noise
    EXPECT_EQ(
        shortfalls(rows, 576, floors),
        (std::vector<std::string>{
            "brown 0 dB: SI-SDR gain 3.50 dB below 4.0 dB", "pink 0 dB: reported latency 480 instead of 576",
            "pink 0 dB: only 100 pause frames", "pink 0 dB: pause noise reduction 10.0 dB below 15.0 dB"}));
    // The row without a floor still counts in the mean, which is 10.5 / 4 = 2.625.
    EXPECT_DOUBLE_EQ(mean_si_sdr_gain(rows), (3.0 + 3.5 + 9.0 - 5.0) / 4.0);
    EXPECT_EQ(mean_si_sdr_gain({}), 0.0);
}

}  // namespace
