/*
 * Tests EchoCanceller from outside by streaming synthetic audio through it in 10 ms frames and
 * checking both the output and the reported stats. A simulated room supplies a far-end signal and
 * its echo, and a second generator adds clock drift. process() overwrites the microphone frame in
 * place, so the tests copy each frame before passing it. Random generators have fixed seeds, which
 * keeps their sequences repeatable between runs on the same library.
 */
#include "echo_cancellation/canceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vlmx/testing/alloc_counter.hpp"

namespace {

using echo_cancellation::canceller::EchoCanceller;
using echo_cancellation::canceller::EchoStats;
namespace error = echo_cancellation::error;

struct RateCase {
    std::uint32_t rate;
    std::size_t frame;
    std::size_t latency;
};

TEST(EchoCancellerCreate, HasTheLatencyOfItsRate) {
    for (const RateCase& c :
         {RateCase{16000, 160, 96}, RateCase{32000, 320, 239}, RateCase{48000, 480, 382}}) {
        auto canceller = EchoCanceller::create(c.rate, c.frame);
        ASSERT_TRUE(canceller.has_value()) << c.rate;
        EXPECT_EQ(canceller->latency_samples(), c.latency) << c.rate;
        EXPECT_EQ(canceller->stats(), EchoStats{});
        EXPECT_EQ(canceller->strength(), 0.5f);
        EXPECT_TRUE(canceller->active());
    }
}

TEST(EchoCancellerCreate, RefusesOtherRatesAndFramesThatAreNotTenMilliseconds) {
    // 441 samples are exactly 10 ms at 44100 Hz, so only the rate can be the reason for refusal.
    const auto rate = EchoCanceller::create(44100, 441);
    ASSERT_FALSE(rate.has_value());
    EXPECT_EQ(rate.error(), error::Error(error::UnsupportedSampleRate{44100}));
    EXPECT_EQ(rate.error().message(),
              "unsupported sample rate 44100 Hz (16000, 32000 and 48000 are supported)");
    const auto frame = EchoCanceller::create(48000, 479);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), "frame of 479 samples at 48000 Hz is not 10 ms (480 samples)");
}

TEST(EchoCanceller, StrengthIsClampedAndANonFiniteOneIsTheMiddle) {
    auto canceller = *EchoCanceller::create(48000, 480);
    canceller.set_strength(1.7f);
    EXPECT_EQ(canceller.strength(), 1.0f);
    canceller.set_strength(-2.0f);
    EXPECT_EQ(canceller.strength(), 0.0f);
    // NaN compares false with both limits and would pass through a plain clamp, so it needs its
    // own case. The expected value equals the strength of a new canceller.
    canceller.set_strength(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(canceller.strength(), 0.5f);
}

// A room: far-end noise through a decaying response `delay` samples away.
struct Room {
    std::vector<float> far, echo;
    Room(std::size_t seconds, std::size_t delay, std::uint32_t seed = 1) {
        const std::size_t n = seconds * 48000;
        std::mt19937 rng(seed);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        // 2400 taps are 50 ms. The envelope below falls by 60 dB in 0.2 s, so the response is cut
        // off at roughly -15 dB.
        std::vector<float> h(2400);
        float energy = 0.0f;
        for (std::size_t k = 0; k < h.size(); ++k) {
            h[k] = noise(rng) * std::exp(-6.9f * static_cast<float>(k) / (0.2f * 48000.0f));
            energy += h[k] * h[k];
        }
        // Scales the response to a total energy of 0.25, whatever the random taps summed to, so
        // the echo level does not hang on the seed.
        for (float& v : h) v *= 0.5f / std::sqrt(energy);
        // Band-limited far end below 7 kHz, as speech mostly is.
        far.resize(n);
        float lp = 0.0f;
        for (float& v : far) {
            // A one-pole low-pass: each sample moves halfway from the last output to the new noise
            // value.
            lp += 0.5f * (0.1f * noise(rng) - lp);
            v = lp;
        }
        echo.assign(n, 0.0f);
        // Starting at `delay` keeps the unsigned differences below from wrapping. At i = delay
        // only one tap has a far-end sample to work on, so span is 1.
        for (std::size_t i = delay; i < n; ++i) {
            float y = 0.0f;
            const std::size_t span = std::min(h.size(), i - delay + 1);
            for (std::size_t k = 0; k < span; ++k) y += h[k] * far[i - delay - k];
            echo[i] = y;
        }
    }
};

// Sums in double because adding many small squares to a large float total would lose precision.
float energy(std::span<const float> x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return static_cast<float>(sum);
}

TEST(EchoCanceller, RemovesAStableEchoAndFindsItsDelay) {
    Room room(8, 3840);  // 80 ms
    auto canceller = *EchoCanceller::create(48000, 480);
    std::vector<float> out(room.echo.size());
    for (std::size_t i = 0; i + 480 <= room.echo.size(); i += 480) {
        std::span<float> frame(out.data() + i, 480);
        std::copy_n(room.echo.begin() + static_cast<std::ptrdiff_t>(i), 480, frame.begin());
        canceller.process(frame, std::span(room.far).subspan(i, 480));
    }
    // Leaves the first six of eight seconds out of the comparison, so the time spent finding the
    // delay and adapting does not count.
    const std::size_t tail = 6 * 48000;
    const float in_energy = energy(std::span(room.echo).subspan(tail));
    const float out_energy = energy(std::span(out).subspan(tail));
    // 20 dB means that less than a hundredth of the echo energy is left.
    EXPECT_GT(10.0f * std::log10(in_energy / out_energy), 20.0f);
    const EchoStats stats = canceller.stats();
    EXPECT_TRUE(stats.delay_found);
    EXPECT_NEAR(stats.delay_ms, 80.0f, 2.0f);
    EXPECT_TRUE(stats.signal_active);
    EXPECT_GT(stats.erle_db, 15.0f);
    EXPECT_TRUE(stats.converged);
    // 2000 ppm is the limit of 0.002 that the drift tracker clamps its ratio to.
    EXPECT_LE(std::abs(stats.drift_ppm), 2000.0f);
}

// Checks a short microphone frame and a short reference frame separately. Either must leave the
// samples as they were and the stats at their defaults, so a refused frame counts as no frame at
// all.
TEST(EchoCanceller, IgnoresFramesOfTheWrongLength) {
    auto canceller = *EchoCanceller::create(48000, 480);
    std::vector<float> mic(479, 0.25f), ref(480, 0.1f);
    canceller.process(mic, ref);
    EXPECT_EQ(mic, std::vector<float>(479, 0.25f));
    std::vector<float> mic480(480, 0.25f), ref479(479, 0.1f);
    canceller.process(mic480, ref479);
    EXPECT_EQ(mic480, std::vector<float>(480, 0.25f));
    EXPECT_EQ(canceller.stats(), EchoStats{});
}

TEST(EchoCanceller, WithASilentReferenceNothingIsDetectedAndTheSignalPassesDelayed) {
    auto canceller = *EchoCanceller::create(48000, 480);
    canceller.set_strength(0.0f);  // the linear output alone: with no echo model it is the microphone
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> input, output;
    std::vector<float> mic(480), ref(480, 0.0f);
    for (int f = 0; f < 300; ++f) {
        for (float& v : mic) v = noise(rng);
        input.insert(input.end(), mic.begin(), mic.end());
        mic[7] = std::numeric_limits<float>::infinity();  // counts as 0
        // The frame was copied to `input` before the infinity went in, so the same slot, sample 7
        // of the last 480, is zeroed here to match what the canceller should treat it as.
        input[input.size() - 480 + 7] = 0.0f;
        canceller.process(mic, ref);
        output.insert(output.end(), mic.begin(), mic.end());
        const EchoStats& s = canceller.stats();
        ASSERT_FALSE(s.signal_active);
        ASSERT_FALSE(s.double_talk);
        ASSERT_FALSE(s.delay_found);
        ASSERT_EQ(s.erle_db, 0.0f);
    }
    // Below 8 kHz the linear output, above it the raw signal at full gain:
    // the whole is the input, 382 samples late, to within the filters.
    double err = 0.0, sig = 0.0;
    // Skips the first second and compares each output with the input 382 samples earlier, the
    // latency expected at 48 kHz.
    for (std::size_t i = 48000; i < output.size(); ++i) {
        const double d = output[i] - input[i - 382];
        err += d * d;
        sig += static_cast<double>(input[i - 382]) * input[i - 382];
    }
    // The filters change the signal slightly, so the bound is on error energy: under 1 percent, or
    // 20 dB below the input.
    EXPECT_LT(err / sig, 0.01);
    for (float v : output) ASSERT_TRUE(std::isfinite(v));
}

TEST(EchoCanceller, ResetRestartsAdaptationButKeepsStrengthAndTheActiveFlag) {
    Room room(3, 960, 2);
    auto canceller = *EchoCanceller::create(48000, 480);
    canceller.set_strength(0.8f);
    canceller.set_active(false);
    std::vector<float> mic(480);
    for (std::size_t i = 0; i + 480 <= room.echo.size(); i += 480) {
        std::copy_n(room.echo.begin() + static_cast<std::ptrdiff_t>(i), 480, mic.begin());
        canceller.process(mic, std::span(room.far).subspan(i, 480));
    }
    // The stats must differ from their defaults before reset(), or the comparison after it would
    // prove nothing. It also shows that stats are kept up while the canceller is inactive.
    ASSERT_TRUE(canceller.stats().signal_active);
    canceller.reset();
    EXPECT_EQ(canceller.stats(), EchoStats{});
    EXPECT_EQ(canceller.strength(), 0.8f);
    EXPECT_FALSE(canceller.active());
}

TEST(EchoCanceller, InactiveCancellerPassesTheDelayedMicrophoneUnchanged) {
    Room room(2, 960, 3);
    auto canceller = *EchoCanceller::create(48000, 480);
    canceller.set_active(false);
    std::vector<float> out;
    std::vector<float> mic(480);
    for (std::size_t i = 0; i + 480 <= room.echo.size(); i += 480) {
        std::copy_n(room.echo.begin() + static_cast<std::ptrdiff_t>(i), 480, mic.begin());
        canceller.process(mic, std::span(room.far).subspan(i, 480));
        out.insert(out.end(), mic.begin(), mic.end());
    }
    // The active weight ramps from 1 to 0 over the first frame only.
    for (std::size_t i = 960; i < out.size(); ++i) ASSERT_EQ(out[i], room.echo[i - 382]) << i;
}

TEST(EchoCanceller, ProcessAllocatesNothing) {
    Room room(3, 1920, 5);
    auto canceller = *EchoCanceller::create(48000, 480);
    std::vector<float> mic(480);
    // Opened after the room, the canceller and the frame buffer exist, so that their own
    // allocations stay out of the count.
    const vlmx::testing::AllocationScope scope;
    for (std::size_t i = 0; i + 480 <= room.echo.size(); i += 480) {
        std::copy_n(room.echo.begin() + static_cast<std::ptrdiff_t>(i), 480, mic.begin());
        canceller.process(mic, std::span(room.far).subspan(i, 480));
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace

namespace {

// Noise through a plain 60 ms path, the far end's clock `ppm` fast: the
// echo's delay shrinks by `ppm` microseconds every second.
std::vector<float> drifting_echo(const std::vector<float>& far, double ppm) {
    std::vector<float> echo(far.size(), 0.0f);
    const double step = 1.0 + ppm * 1e-6;
    for (std::size_t n = 0; n < echo.size(); ++n) {
        // At n = 48000 and 100 ppm this is 48004.8 - 2880 = 45124.8, so the delay has shrunk from
        // 2880 to 2875.2 samples, or by 0.1 ms in one second. The fraction 0.8 then weights
        // far[45125] against far[45124].
        const double pos = static_cast<double>(n) * step - 2880.0;
        // Before the path delay has passed there is no echo, and converting a negative value to
        // size_t would be undefined.
        if (pos < 0.0) continue;
        const auto i = static_cast<std::size_t>(pos);
        if (i + 1 >= far.size()) break;
        const double t = pos - static_cast<double>(i);
        echo[n] = static_cast<float>(0.5 * ((1.0 - t) * far[i] + t * far[i + 1]));
    }
    return echo;
}

TEST(EchoCanceller, TracksAReferenceClockThatRunsAHundredPpmFast) {
    std::mt19937 rng(6);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    // The drift fit needs at least 8 s of delay points, and 24 s leaves room for finding the delay
    // first and for the smoothing after it.
    std::vector<float> far(24 * 48000);
    float lp = 0.0f;
    // The comma joins two steps in one loop body: the filter state is updated first and then
    // stored.
    for (float& v : far) lp += 0.5f * (noise(rng) - lp), v = lp;
    const std::vector<float> echo = drifting_echo(far, 100.0);
    auto canceller = *EchoCanceller::create(48000, 480);
    std::vector<float> mic(480);
    for (std::size_t i = 0; i + 480 <= echo.size(); i += 480) {
        std::copy_n(echo.begin() + static_cast<std::ptrdiff_t>(i), 480, mic.begin());
        canceller.process(mic, std::span(far).subspan(i, 480));
    }
    // The delay shrinks by 0.1 ms per second, and the negated slope makes that a positive 100 ppm.
    EXPECT_NEAR(canceller.stats().drift_ppm, 100.0f, 10.0f);
}

}  // namespace
