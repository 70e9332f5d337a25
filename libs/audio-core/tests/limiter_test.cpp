/*
 * Checks the look-ahead limiter for delay, ceiling, recovery and independence from slicing, on
 * buffers that it processes in place. process() returns the lowest gain of that call, while gain
 * and delay line carry over to the next, so tests that compare runs start from a fresh limiter.
 * The strictest check compares samples and lowest gains bit for bit with a plain reference written
 * here, so a change to the limiter's arithmetic or rounding has to be made in both.
 */
#include "audio_core/limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vlmx/testing/alloc_counter.hpp"

namespace {

using audio_core::limiter::Limiter;

// The pipeline's limiter: 2 ms look-ahead, -1 dB ceiling, 120 ms release.
Limiter pipeline_limiter() { return Limiter(96, -1.0f, 120.0f); }

const float kCeiling = std::pow(10.0f, -1.0f / 20.0f);

TEST(Limiter, PassesQuietSignalDelayedByItsLookahead) {
    Limiter limiter = pipeline_limiter();
    EXPECT_EQ(limiter.lookahead(), 96u);
    std::vector<float> input(1440);
    // A peak of 0.85 stays under the ceiling of about 0.891, so the gain remains exactly 1 and the
    // samples can be compared for equality.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.85f * std::sin(0.01f * static_cast<float>(i));
    std::vector<float> output = input;
    for (std::size_t at = 0; at < output.size(); at += 480) {
        EXPECT_EQ(limiter.process(std::span(output).subspan(at, 480)), 1.0f);
    }
    for (std::size_t i = 0; i < output.size(); ++i) {
        ASSERT_EQ(output[i], i < 96 ? 0.0f : input[i - 96]) << "sample " << i;
    }
}

TEST(Limiter, LonePeakIsLoweredSmoothlyToTheCeiling) {
    Limiter limiter = pipeline_limiter();
    std::vector<float> hop(480, 0.0f);
    hop[100] = 2.0f;
    const float lowest = limiter.process(hop);
    EXPECT_NEAR(lowest, kCeiling / 2.0f, 1e-4f);
    EXPECT_NEAR(lowest, 0.4456f, 1e-4f);
    EXPECT_NEAR(hop[196], kCeiling, 1e-5f);  // the peak leaves the delay line 96 samples later
    for (std::size_t i = 0; i < hop.size(); ++i) {
        ASSERT_LE(std::fabs(hop[i]), kCeiling) << "sample " << i;
        if (i != 196) {
            ASSERT_EQ(hop[i], 0.0f) << "sample " << i;
        }
    }

    // The gain then recovers with the release: a quiet tone comes back to full level.
    std::vector<float> tone(480, 0.5f);
    // One hop is 10 ms against a release of 120 ms, so the gain is still well below 1 at its end.
    limiter.process(tone);
    EXPECT_LT(tone.back(), 0.5f);
    // 100 hops are one second, more than eight release times. The tone is refilled each time
    // because process() overwrites it.
    for (int i = 0; i < 100; ++i) {
        std::fill(tone.begin(), tone.end(), 0.5f);
        limiter.process(tone);
    }
    EXPECT_NEAR(tone.back(), 0.5f, 1e-4f);
}

struct EdgeCase {
    const char* name;
    float ceiling_db;
    std::vector<float> input;
    float want_lowest;
    float want_ceiling;
};

class LimiterEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(LimiterEdge, KeepsOutputFiniteAndWithinTheCeiling) {
    const EdgeCase& c = GetParam();
    Limiter limiter(4, c.ceiling_db, 120.0f);
    EXPECT_FLOAT_EQ(limiter.ceiling(), c.want_ceiling);
    std::vector<float> samples = c.input;
    // Without the four extra zeros the last inputs would stay in the delay line unchecked. The
    // empty case stays empty, to cover a call with no samples.
    samples.resize(c.input.size() + (c.input.empty() ? 0 : 4), 0.0f);  // flush the look-ahead
    const float lowest = limiter.process(samples);
    EXPECT_NEAR(lowest, c.want_lowest, 1e-6f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_TRUE(std::isfinite(samples[i])) << "sample " << i;
        ASSERT_LE(std::fabs(samples[i]), c.want_ceiling) << "sample " << i;
    }
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Non-finite input must leave the lowest gain at 1, whereas an infinity taken as a peak would ask
// for a gain of 0. With the ceiling held at 0 dB, a sample of 1.5 needs 1 / 1.5, about 0.667.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimiterEdge,
    testing::Values(EdgeCase{"empty", -1.0f, {}, 1.0f, kCeiling},
                    EdgeCase{"nan_and_inf_enter_as_zero", -1.0f, {kNaN, -kInf, kInf, 0.0f}, 1.0f, kCeiling},
                    EdgeCase{"ceiling_above_0db_is_0db", 3.0f, {1.5f, 0.0f}, 1.0f / 1.5f, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Limiter, OutputDoesNotDependOnHowTheCallerSlicesIt) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.8f);
    std::vector<float> input(4800);
    for (float& v : input) v = noise(rng);
    // The limiter turns this into zero, which also keeps NaN, unequal even to itself, out of the
    // vector comparison below.
    input[1000] = kNaN;
    input[2000] = 30.0f;

    std::vector<float> whole = input;
    Limiter reference = pipeline_limiter();
    reference.process(whole);

    // The slices range from single samples to a full hop; 97 is one more than the look-ahead, and
    // 7 and 97 leave a shorter last slice.
    for (std::size_t chunk : {1u, 7u, 97u, 480u}) {
        Limiter limiter = pipeline_limiter();
        std::vector<float> sliced = input;
        for (std::size_t at = 0; at < sliced.size(); at += chunk) {
            limiter.process(std::span(sliced).subspan(at, std::min(chunk, sliced.size() - at)));
        }
        ASSERT_EQ(sliced, whole) << "chunk " << chunk;
    }
    for (float v : whole) ASSERT_LE(std::fabs(v), kCeiling);
}

// The limiter written out plainly: a full scan of the requirement ring per
// sample. The real one keeps a running minimum and must agree bit for bit.
std::vector<float> reference_limit(std::vector<float> x, std::size_t lookahead, float ceiling_db,
                                   float release_ms, std::vector<float>& lowest_per_block,
                                   std::size_t block) {
    // A look-ahead of 0 still delays by one sample.
    const std::size_t n = std::max<std::size_t>(lookahead, 1);
    // The rings for requirements and gains hold n + 1 entries, the delay n. A peak entering at
    // sample i leaves at i + n, and the gains averaged then are those of i to i + n, each held
    // down by the peak's requirement. The average therefore cannot exceed what the peak needs,
    // apart from rounding.
    std::vector<float> req(n + 1, 1.0f), hist(n + 1, 1.0f), delay(n, 0.0f);
    // Matches the ones in hist; from here on sum follows the ring's total by adding the new gain
    // and taking off the old one.
    double sum = static_cast<double>(n + 1);
    std::size_t pos = 0, dpos = 0;
    const float ceiling = std::pow(10.0f, std::min(ceiling_db, 0.0f) / 20.0f);
    const float rc = 1.0f - std::exp(-1.0f / (std::max(release_ms, 1.0f) / 1000.0f * 48000.0f));
    float gain = 1.0f, lowest = 1.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float v = std::isfinite(x[i]) ? x[i] : 0.0f;
        req[pos] = std::fabs(v) > ceiling ? ceiling / std::fabs(v) : 1.0f;
        const float h = *std::min_element(req.begin(), req.end());
        // The gain drops to the window's minimum at once and rises by the release, but not above
        // that minimum.
        gain = std::min(gain + rc * (1.0f - gain), h);
        // The subtraction is done in float and widened afterwards; another order would round
        // differently and break the bit-for-bit match.
        sum += static_cast<double>(gain - hist[pos]);
        hist[pos] = gain;
        pos = (pos + 1) % (n + 1);
        const float d = delay[dpos];
        delay[dpos] = v;
        dpos = (dpos + 1) % n;
        const float a = std::clamp(static_cast<float>(sum / static_cast<double>(n + 1)), 0.0f, 1.0f);
        lowest = std::min(lowest, a);
        // The clamp catches what rounding in the average may leave above the ceiling.
        x[i] = std::clamp(a * d, -ceiling, ceiling);
        // Only complete blocks are reported: 20000 samples give 41 blocks of 480, and the last 320
        // samples add no entry.
        if ((i + 1) % block == 0) {
            lowest_per_block.push_back(lowest);
            lowest = 1.0f;
        }
    }
    return x;
}

TEST(Limiter, AgreesWithAPlainScanOfItsWindow) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (const std::size_t lookahead : {0u, 1u, 5u, 96u}) {
        std::vector<float> input(20000);
        for (std::size_t i = 0; i < input.size(); ++i) {
            // Bursts of loud noise, peaks and quiet stretches, so the window's
            // minimum both holds and expires.
            const float env = (i / 700) % 3 == 0 ? 0.2f : 2.5f * level(rng);
            input[i] = env * noise(rng);
        }
        std::vector<float> want_lowest;
        const std::vector<float> want = reference_limit(input, lookahead, -1.0f, 20.0f, want_lowest, 480);
        Limiter limiter(lookahead, -1.0f, 20.0f);
        std::vector<float> got = input;
        std::vector<float> got_lowest;
        for (std::size_t at = 0; at + 480 <= got.size(); at += 480) {
            got_lowest.push_back(limiter.process(std::span(got).subspan(at, 480)));
        }
        // Cuts off the tail that the loop above did not process, so both sides cover 41 * 480 =
        // 19680 samples.
        got.resize(want_lowest.size() * 480);
        std::vector<float> want_cut(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(got.size()));
        EXPECT_EQ(got, want_cut) << "look-ahead " << lookahead;
        EXPECT_EQ(got_lowest, want_lowest) << "look-ahead " << lookahead;
    }
}

TEST(Limiter, AllocatesNothingPerHop) {
    Limiter limiter = pipeline_limiter();
    std::vector<float> hop(480);
    vlmx::testing::AllocationScope scope;
    for (int n = 0; n < 5000; ++n) {
        // Every third hop is above the ceiling, so the count covers both limiting and recovery.
        for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = (n % 3 == 0) ? 1.5f : 0.1f;
        limiter.process(hop);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
