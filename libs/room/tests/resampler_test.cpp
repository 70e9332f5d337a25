#include "room/resampler.hpp"

#include "vlmx/testing/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace room::jitter {
namespace {

constexpr double kRate = 16000.0;
constexpr std::size_t kChunk = 160;

// Feeds a continuous sine and collects the output chunk by chunk; `ratio_of`
// gives the target ratio set before each chunk.
template <typename RatioOf>
std::vector<float> run(Resampler& rs, double freq, std::size_t chunks, RatioOf ratio_of) {
    std::vector<float> in(rs.max_input()), out(kChunk), all;
    all.reserve(chunks * kChunk);
    double phase = 0.0;
    for (std::size_t c = 0; c < chunks; ++c) {
        EXPECT_TRUE(rs.set_ratio(ratio_of(c)));
        const std::size_t n = rs.input_needed();
        EXPECT_LE(n, rs.max_input());
        for (std::size_t i = 0; i < n; ++i) {
            in[i] = 0.5f * static_cast<float>(std::sin(phase));
            phase += 2.0 * std::numbers::pi * freq / kRate;
        }
        EXPECT_EQ(rs.process(std::span(in).first(n), out), kChunk);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// Frequency from the rising zero crossings of a segment.
double frequency(std::span<const float> s) {
    std::vector<double> crossings;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            crossings.push_back(static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]));
        }
    }
    if (crossings.size() < 2) return 0.0;
    return kRate * static_cast<double>(crossings.size() - 1) / (crossings.back() - crossings.front());
}

TEST(Resampler, RejectsAnEmptyChunkAndABadLimit) {
    EXPECT_FALSE(Resampler::create(0, 1.02).has_value());
    EXPECT_FALSE(Resampler::create(160, 0.5).has_value());
    ASSERT_TRUE(Resampler::create(160, 1.02).has_value());
    auto rs = *Resampler::create(160, 1.02);
    EXPECT_EQ(rs.input_needed(), 160u);
    EXPECT_FALSE(rs.set_ratio(1.03));
    EXPECT_FALSE(rs.set_ratio(0.97));
    EXPECT_FALSE(rs.set_ratio(std::nan("")));
    EXPECT_DOUBLE_EQ(rs.ratio(), 1.0);
}

TEST(Resampler, ASineThroughRatioRampsKeepsItsLevelAndFrequencyWithoutClicks) {
    auto rs = *Resampler::create(kChunk, 1.02);
    // Steady, then jumps of the target to both limits every quarter second, then steady again.
    const auto ratio_of = [](std::size_t c) {
        if (c < 50 || c >= 250) return 1.0;
        const double ratios[] = {1.02, 1 / 1.02, 1.01, 0.995};
        return ratios[((c - 50) / 25) % 4];
    };
    const double freq = 1000.0;
    const auto out = run(rs, freq, 300, ratio_of);
    const auto settled = std::span(out).subspan(10 * kChunk);
    // Each output sample may move no further than the fastest sine at the
    // highest frequency reached (f / (1 / 1.02)) can, plus a small margin.
    const double own = 0.5 * 2.0 * std::numbers::pi * freq * 1.02 / kRate;
    float jump = 0.0f, peak = 0.0f;
    for (std::size_t i = 1; i < settled.size(); ++i)
        jump = std::max(jump, std::abs(settled[i] - settled[i - 1]));
    for (float s : settled) peak = std::max(peak, std::abs(s));
    EXPECT_LE(jump, own * 1.02);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    // Ratio r turns f into f / r: steady parts keep 1000 Hz, a part at 1.02 gives 980 Hz.
    EXPECT_NEAR(frequency(std::span(out).subspan(10 * kChunk, 40 * kChunk)), 1000.0, 1.0);
    EXPECT_NEAR(frequency(std::span(out).subspan(260 * kChunk, 40 * kChunk)), 1000.0, 1.0);
    EXPECT_NEAR(frequency(std::span(out).subspan(52 * kChunk, 20 * kChunk)), 1000.0 / 1.02, 1.5);
}

// Distortion of a steady sine at a fixed ratio, in dB below the sine: the
// residual after fitting the sine at its resampled frequency (amplitude and
// phase free, so the passband gain does not count), i.e. interpolation and
// aliasing noise only.
double distortion_db(double freq, double ratio) {
    auto rs = *Resampler::create(kChunk, 1.02);
    rs.set_ratio_now(ratio);
    const auto out = run(rs, freq, 120, [&](std::size_t) { return ratio; });
    const auto y = std::span(out).subspan(20 * kChunk);
    const double w = 2.0 * std::numbers::pi * freq / ratio / kRate;
    // Least squares over sin, cos and a constant (normal equations, 3 x 3).
    double a[3][4] = {};
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double b[3] = {std::sin(w * static_cast<double>(i)), std::cos(w * static_cast<double>(i)), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) a[r][c] += b[r] * b[c];
            a[r][3] += b[r] * y[i];
        }
    }
    for (int k = 0; k < 3; ++k) {
        for (int r = k + 1; r < 3; ++r) {
            const double m = a[r][k] / a[k][k];
            for (int c = k; c < 4; ++c) a[r][c] -= m * a[k][c];
        }
    }
    double x[3];
    for (int k = 2; k >= 0; --k) {
        x[k] = a[k][3];
        for (int c = k + 1; c < 3; ++c) x[k] -= a[k][c] * x[c];
        x[k] /= a[k][k];
    }
    double err = 0.0, sig = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double fit =
            x[0] * std::sin(w * static_cast<double>(i)) + x[1] * std::cos(w * static_cast<double>(i)) + x[2];
        err += (y[i] - fit) * (y[i] - fit);
        sig += fit * fit;
    }
    return 10.0 * std::log10(err / sig);
}

TEST(Resampler, SteadySinesStayCleanAcrossTheBandAndTheRatioRange) {
    // Float rounding alone sits near -140 dB; the kernel's interpolation adds
    // most at high frequencies and fractional ratios.
    for (const double freq : {440.0, 1000.0, 3000.0, 6000.0}) {
        for (const double ratio : {1.0, 1.013, 1 / 1.017, 1.02}) {
            EXPECT_LT(distortion_db(freq, ratio), -125.0) << freq << " Hz at ratio " << ratio;
        }
    }
}

// The kernel evaluated directly in double precision: a sinc cut off at 0.88
// of Nyquist under a squared Blackman-Harris window 64 samples wide.
double windowed_sinc(double t) {
    if (std::abs(t) >= 32.0) return 0.0;
    const double x = std::numbers::pi * 0.88 * t;
    const double sinc = t == 0.0 ? 1.0 : std::sin(x) / x;
    const double a = 2.0 * std::numbers::pi * (0.5 + t / 64.0);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    return 0.88 * sinc * w * w;
}

TEST(Resampler, MatchesTheDirectScalarSum) {
    // At a fixed ratio r output n lies at input position n / r - 32 (the
    // kernel's half length is the resampler's delay); the table, its
    // interpolation and the vector kernel must give the plain sum there.
    for (const double ratio : {1.0, 1.013, 1 / 1.02}) {
        auto rs = *Resampler::create(kChunk, 1.02);
        rs.set_ratio_now(ratio);
        std::vector<float> input;
        const auto out = run(rs, 1700.0, 30, [&](std::size_t) { return ratio; });
        for (std::size_t k = 0; k < 30 * 170; ++k) {
            input.push_back(0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1700.0 / kRate * k)));
        }
        double worst = 0.0;
        for (std::size_t n = 0; n < out.size(); n += 7) {
            const double p = static_cast<double>(n) / ratio - 32.0;
            double y = 0.0;
            for (auto k = static_cast<std::ptrdiff_t>(std::floor(p)) - 31;
                 k <= static_cast<std::ptrdiff_t>(p) + 32; ++k) {
                if (k >= 0)
                    y += input[static_cast<std::size_t>(k)] * windowed_sinc(p - static_cast<double>(k));
            }
            worst = std::max(worst, std::abs(y - out[n]));
        }
        EXPECT_LT(worst, 2e-6) << "ratio " << ratio;
    }
}

TEST(Resampler, InputConsumedFollowsTheRatio) {
    struct Case {
        double ratio;
        double per_chunk;
    };
    for (const Case c : {Case{1.0, 160.0}, Case{1.02, 160.0 / 1.02}, Case{1 / 1.02, 160.0 * 1.02}}) {
        auto rs = *Resampler::create(kChunk, 1.02);
        rs.set_ratio_now(c.ratio);
        std::size_t consumed = 0;
        run(rs, 440.0, 100, [&](std::size_t) {
            consumed += rs.input_needed();
            return c.ratio;
        });
        EXPECT_NEAR(static_cast<double>(consumed) / 100.0, c.per_chunk, 0.05) << c.ratio;
    }
}

TEST(Resampler, AllocatesNothingPerChunk) {
    auto rs = *Resampler::create(kChunk, 1.02);
    std::vector<float> in(rs.max_input(), 0.25f), out(kChunk);
    vlmx::testing::AllocationScope scope;
    for (int c = 0; c < 1000; ++c) {
        rs.set_ratio(c % 2 == 0 ? 1.02 : 0.99);
        rs.process(std::span(in).first(rs.input_needed()), out);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace room::jitter
