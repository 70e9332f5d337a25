// The linear echo canceller on synthetic rooms: how far the refined error
// falls below the echo, how fast, and after an echo path change.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>

#include "echo_scenario.hpp"
#include "echowell_aec3/adaptive_fir_filter.hpp"
#include "echowell_aec3/alignment_step_detector.hpp"

namespace {

using echowell_aec3::block::Block;
using echowell_aec3::block_processor::BlockProcessor;
using echowell_aec3::config::EchoCanceller3Config;
using namespace echo_scenario;

BlockProcessor make_processor(echowell_simd::SimdBackend backend = echowell_simd::kVectorBackend) {
    EchoCanceller3Config config;
    config.export_linear_output = true;
    config.validate();
    return BlockProcessor::with_backend(backend, config, kRate, 1, 1);
}

// Echo-to-refined-error ratio per half second over a run of white noise.
struct Convergence {
    std::vector<double> half_second_db;
    std::optional<double> seconds_to_20db;
};

Convergence converge(BlockProcessor& bp, EchoPath& path, double seconds, std::uint32_t seed = 1) {
    Source render(Source::Kind::White, seed, 2000.0f);
    Source silence(Source::Kind::Silence, 0, 0.0f);
    const Recording r = run(bp, render, silence, path, seconds);
    Convergence c;
    const std::size_t half = kRate / 2;
    for (std::size_t from = 0; from + half <= r.echo.size(); from += half) {
        const double db = ratio_db(r.echo, r.linear, from, from + half);
        c.half_second_db.push_back(db);
        if (!c.seconds_to_20db && db >= 20.0) c.seconds_to_20db = static_cast<double>(from + half) / kRate;
    }
    return c;
}

void print(const char* name, const Convergence& c) {
    std::printf("%s: echo / refined error per 0.5 s:", name);
    for (double db : c.half_second_db) std::printf(" %.1f", db);
    std::printf(" dB\n");
}

// Decays 60 dB within 0.1 s: the whole response fits the 13-block filter.
TEST(LinearFilter, RefinedErrorFallsTwentyDecibelsBelowTheEchoWithinThreeSecondsAndStays) {
    auto bp = make_processor();
    EchoPath path(room_response(7, 0.1f, 2048), 1280);
    const Convergence c = converge(bp, path, 8.0);
    print("RT60 0.1 s", c);
    ASSERT_TRUE(c.seconds_to_20db.has_value());
    EXPECT_LE(*c.seconds_to_20db, 3.0);
    for (std::size_t i = 6; i < c.half_second_db.size(); ++i) EXPECT_GE(c.half_second_db[i], 20.0) << i;
}

TEST(LinearFilter, ReconvergesAfterTheEchoPathChanges) {
    auto bp = make_processor();
    EchoPath path(room_response(7, 0.1f, 2048), 1280);
    converge(bp, path, 6.0);
    path.set_response(room_response(99, 0.1f, 2048));
    const Convergence c = converge(bp, path, 8.0, 2);
    print("after change", c);
    EXPECT_LT(c.half_second_db[0], 10.0) << "the new path is not yet known";
    ASSERT_TRUE(c.seconds_to_20db.has_value());
    EXPECT_LE(*c.seconds_to_20db, 4.0);
    EXPECT_GE(c.half_second_db.back(), 20.0);
}

// The echo arriving a few samples earlier or later along the same path (the
// reference slipped): the filter is moved, not adapted again, so that from a
// quarter of a second after the slip the error is back 20 dB below the echo.
TEST(LinearFilter, FollowsASlipOfTheEchoWithinAQuarterOfASecond) {
    for (const int slip : {-64, -16, 16, 64}) {
        auto bp = make_processor();
        const auto h = room_response(7, 0.1f, 2048);
        auto slipped = [&](int lead) {
            std::vector<float> r(static_cast<std::size_t>(lead), 0.0f);
            r.insert(r.end(), h.begin(), h.end());
            return r;
        };
        EchoPath path(slipped(64), 1280);
        converge(bp, path, 6.0);
        path.set_response(slipped(64 + slip));
        Source render(Source::Kind::White, 2, 2000.0f);
        Source silence(Source::Kind::Silence, 0, 0.0f);
        const Recording r = run(bp, render, silence, path, 1.0);
        EXPECT_GE(ratio_db(r.echo, r.linear, kRate / 4, kRate), 20.0) << "slip " << slip;
    }
}

// With RT60 0.3 s the response outlasts the 13-block filter: what lies
// beyond it (about 10 dB of the echo for a pure exponential decay) stays as
// residual for the suppressor.
TEST(LinearFilter, LongRoomLeavesOnlyTheTailBeyondTheFilter) {
    auto bp = make_processor();
    const auto h = room_response(7, 0.3f, 2048);
    EchoPath path(h, 1280);
    const Convergence c = converge(bp, path, 8.0);
    print("RT60 0.3 s", c);
    double total = 0.0, beyond = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        total += double(h[n]) * h[n];
        if (n >= 13 * 64) beyond += double(h[n]) * h[n];
    }
    const double limit_db = 10.0 * std::log10(total / beyond);
    std::printf("tail beyond the filter: %.1f dB below the echo\n", limit_db);
    double late = 0.0;
    for (std::size_t i = 8; i < c.half_second_db.size(); ++i) late += c.half_second_db[i];
    late /= static_cast<double>(c.half_second_db.size() - 8);
    EXPECT_GT(late, limit_db - 4.0);
}

TEST(LinearFilter, VectorAndPlainKernelsConvergeAlike) {
    auto vector = make_processor(echowell_simd::SimdBackend::Neon);
    auto plain = make_processor(echowell_simd::SimdBackend::Fallback);
    EchoPath a(room_response(7, 0.1f, 2048), 1280), b(room_response(7, 0.1f, 2048), 1280);
    const Convergence cv = converge(vector, a, 5.0);
    const Convergence cp = converge(plain, b, 5.0);
    EXPECT_NEAR(cv.half_second_db.back(), cp.half_second_db.back(), 3.0);
}

TEST(LinearFilter, CaptureWithoutRenderPassesUnchanged) {
    auto bp = make_processor();
    Source render(Source::Kind::Silence, 0, 0.0f);
    Source talker(Source::Kind::SpeechShaped, 5, 1000.0f);
    EchoPath path({0.5f}, 100);
    const Recording r = run(bp, render, talker, path, 2.0);
    for (std::size_t i = 0; i < r.capture.size(); ++i) ASSERT_EQ(r.linear[i], r.capture[i]) << i;
}

TEST(AdaptiveFirFilter, RampedGrowthTakesEffectOnTheLastRampBlockAndShrinkingAtOnce) {
    const EchoCanceller3Config config;
    echowell_aec3::render_delay_buffer::RenderDelayBuffer buffer(config, kRate, 1);
    const auto view = buffer.render_buffer();
    echowell_aec3::adaptive_fir_filter::AdaptiveFirFilter filter(echowell_simd::kVectorBackend, 13, 12, 250,
                                                                 1);
    echowell_aec3::FftData zero;
    filter.resize_ramped(13);
    for (int block = 1; block <= 250; ++block) {
        filter.adapt(view, zero);
        ASSERT_EQ(filter.size_partitions(), block < 250 ? 12u : 13u) << block;
    }
    filter.resize_ramped(12);
    filter.adapt(view, zero);
    EXPECT_EQ(filter.size_partitions(), 12u);
}

// A new delay that moved the render alignment by s blocks finds the echo s
// partitions nearer the start (further from it when s is negative).
TEST(AdaptiveFirFilter, ShiftingPartitionsFollowsAMovedAlignment) {
    struct Case {
        int shift;
        int offset;  // partition p then holds what partition p + offset held; none outside
    };
    for (const Case c : {Case{3, 3}, Case{-3, -3}, Case{13, 13}, Case{0, 0}}) {
        echowell_aec3::adaptive_fir_filter::AdaptiveFirFilter filter(echowell_simd::kVectorBackend, 13, 13,
                                                                     250, 1);
        std::vector<std::vector<echowell_aec3::FftData>> source(13, std::vector<echowell_aec3::FftData>(1));
        for (std::size_t p = 0; p < 13; ++p) source[p][0].re[5] = static_cast<float>(p + 1);
        filter.set_filter(13, source);
        filter.shift_partitions(c.shift);
        for (int p = 0; p < 13; ++p) {
            const int from = p + c.offset;
            const float want = from >= 0 && from < 13 ? static_cast<float>(from + 1) : 0.0f;
            EXPECT_EQ(filter.partitions()[static_cast<std::size_t>(p)][0].re[5], want)
                << "shift " << c.shift << ", partition " << p;
        }
    }
}

TEST(AdaptiveFirFilter, ShiftingTapsMovesTheResponseAcrossPartitions) {
    struct Case {
        int shift;
        int tap;  // where the single tap at 60 lands; -1 for nowhere
    };
    for (const Case c : {Case{16, 76}, Case{-16, 44}, Case{-61, -1}, Case{13 * 64 - 60, -1}}) {
        echowell_aec3::adaptive_fir_filter::AdaptiveFirFilter filter(echowell_simd::kVectorBackend, 13, 13,
                                                                     250, 1);
        std::array<float, echowell_aec3::kFftLength> taps{};
        taps[60] = 1.0f;
        std::vector<std::vector<echowell_aec3::FftData>> source(13, std::vector<echowell_aec3::FftData>(1));
        echowell_aec3::fft_forward(taps, source[0][0]);
        filter.set_filter(13, source);
        filter.shift_taps(c.shift);
        for (std::size_t p = 0; p < 13; ++p) {
            echowell_aec3::fft_inverse(filter.partitions()[p][0], taps);
            for (std::size_t k = 0; k < 64; ++k) {
                const bool here = c.tap >= 0 && p * 64 + k == static_cast<std::size_t>(c.tap);
                EXPECT_NEAR(taps[k] / 64.0f, here ? 1.0f : 0.0f, 1e-5f)
                    << "shift " << c.shift << ", tap " << p * 64 + k;
            }
        }
    }
}

// The slip detector alone: the capture is the estimate `lag` samples later;
// an estimate at 0.004 of the capture's level is the far end's silence.
TEST(AlignmentStepDetector, ReportsASlipFromTwoSamplesToItsReachAndNothingBelowOrBeyond) {
    struct Case {
        int lag;
        float estimate_level;
        int reported;
    };
    for (const Case c :
         {Case{0, 1.0f, 0}, Case{1, 1.0f, 0}, Case{2, 1.0f, 2}, Case{-16, 1.0f, -16}, Case{64, 1.0f, 64},
          Case{80, 1.0f, 80}, Case{-80, 1.0f, -80}, Case{81, 1.0f, 0}, Case{16, 0.004f, 0}}) {
        echowell_aec3::alignment_step_detector::AlignmentStepDetector detector;
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 1000.0f);
        std::vector<float> x(64 * 80 + 200);
        for (float& v : x) v = noise(rng);
        int reported = 0;
        for (std::size_t b = 0; b < 80 && reported == 0; ++b) {
            std::array<float, 64> capture{}, estimate{};
            for (std::size_t i = 0; i < 64; ++i) {
                const std::size_t t = 100 + b * 64 + i;
                estimate[i] = c.estimate_level * x[t];
                capture[i] = x[static_cast<std::size_t>(static_cast<long>(t) - c.lag)];
            }
            reported = detector.update(capture, estimate);
        }
        EXPECT_EQ(reported, c.reported) << "lag " << c.lag;
    }
}

}  // namespace
