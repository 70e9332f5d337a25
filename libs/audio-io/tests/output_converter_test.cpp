// The playback path's processing-thread end: construction figures, start-up
// settling, the drift loop's limits, target changes and latency.
#include "audio_io/output_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "vlmx/testing/alloc_counter.hpp"

namespace {

using audio_io::drift::DriftConfig;
using audio_io::drift::DriftController;
using audio_io::output_converter::OutputConverter;
using audio_io::output_converter::StartupState;
using audio_io::ring::Consumer;
using audio_io::ring::make_ring;
using audio_io::ring::Producer;
using audio_io::stats::StreamStats;

constexpr DriftConfig kDrift{.bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0};

struct Playback {
    Playback(std::uint32_t rate, float target_ms, std::size_t capacity = 16384, DriftConfig drift = kDrift)
        : stats(std::make_shared<StreamStats>()), ends(make_ring(capacity)) {
        auto made = OutputConverter::create(ends.first, rate, 480, drift, stats, target_ms);
        if (!made) ADD_FAILURE() << made.error().message();
        converter.emplace(std::move(*made));
    }
    std::size_t held() const { return ends.second.available(); }
    // Drains the ring down to `fill` samples (it can only go down).
    void drain_to(std::size_t fill) { ends.second.discard(held() > fill ? held() - fill : 0); }
    // Pushes one frame; answers how many samples reached the ring.
    std::size_t push(const std::vector<float>& frame) {
        const std::size_t before = held();
        converter->push_frame(frame);
        return held() - before;
    }

    std::shared_ptr<StreamStats> stats;
    std::pair<Producer, Consumer> ends;
    std::optional<OutputConverter> converter;
};

TEST(OutputConverter, ConstructionPrefillsTheTargetAndChecksTheRing) {
    // 48 kHz, 480 hop, 20 ms: G = 960, F = floor(480 × 1.002 + 10) = 490, ring ≥ 2 × (490 + 960).
    Playback ok(48000, 20.0f, 2900);
    ASSERT_TRUE(ok.converter.has_value());
    EXPECT_EQ(ok.converter->target_fill(), 960u);
    EXPECT_EQ(ok.converter->converter().output_frames_max(), 490u);
    EXPECT_EQ(ok.held(), 960u);
    std::vector<float> zeros(960, 1.0f);
    ok.ends.second.pop(zeros);
    EXPECT_EQ(zeros, std::vector<float>(960, 0.0f));
    EXPECT_EQ(ok.stats->ring_capacity.load(), 2900u);
    EXPECT_EQ(ok.stats->ring_fill.load(), 960u);
    EXPECT_EQ(ok.converter->startup_state(), StartupState::Waiting);

    struct Case {
        std::uint32_t rate;
        std::size_t hop;
        float target_ms;
        std::size_t capacity;
        const char* text;  // empty: accepted
    };
    for (const Case c : {
             Case{48000, 480, 20.0f, 2899,
                  "invalid configuration: playback ring of 2899 samples is too small for a 960-sample target "
                  "fill "
                  "(need at least 2900)"},
             Case{48000, 480, -0.0f, 980, ""},
             Case{48000, 480, 0.0f, 979,
                  "invalid configuration: playback ring of 979 samples is too small for a 0-sample target "
                  "fill (need "
                  "at least 980)"},
             Case{48000, 480, std::nanf(""), 16384, "invalid configuration: invalid target fill nan ms"},
             Case{48000, 480, -1.0f, 16384, "invalid configuration: invalid target fill -1 ms"},
             Case{48000, 480, INFINITY, 16384, "invalid configuration: invalid target fill inf ms"},
             Case{0, 480, 20.0f, 16384, "invalid configuration: device rate and frame size must be non-zero"},
             Case{48000, 0, 20.0f, 16384,
                  "invalid configuration: device rate and frame size must be non-zero"},
         }) {
        SCOPED_TRACE(c.text);
        auto ends = make_ring(c.capacity);
        auto made = OutputConverter::create(ends.first, c.rate, c.hop, kDrift,
                                            std::make_shared<StreamStats>(), c.target_ms);
        if (std::string(c.text).empty()) {
            EXPECT_TRUE(made.has_value()) << made.error().message();
        } else {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error().message(), c.text);
        }
    }
    // A target far beyond any ring is refused, not wrapped around.
    auto ends = make_ring(16384);
    EXPECT_FALSE(
        OutputConverter::create(ends.first, 48000, 480, kDrift, std::make_shared<StreamStats>(), 1e30f));
}

TEST(OutputConverter, WaitsForTheDeviceWithoutCorrecting) {
    Playback p(48000, 20.0f);
    const std::vector<float> frame(480, 0.1f);
    p.stats->drift_ppb.store(12345);
    p.stats->callbacks.store(3);
    for (int i = 0; i < 150; ++i) {
        p.drain_to(960);
        ASSERT_EQ(p.push(frame), 480u) << i;  // converted and written meanwhile
    }
    EXPECT_EQ(p.converter->startup_state(), StartupState::Waiting);
    EXPECT_EQ(p.stats->drift_ppb.load(), 12345);
    // The 151st frame runs the loop whatever the device does.
    p.drain_to(960);
    p.push(frame);
    EXPECT_EQ(p.converter->startup_state(), StartupState::Running);
    EXPECT_NE(p.stats->drift_ppb.load(), 12345);
}

// After 24 measured frames the mean excess over the target is dropped (beyond
// t = 72 samples at 48 kHz) or padded with silence; within t nothing happens.
struct SettleCase {
    int offset;                 // mean fill - G during measuring
    std::size_t frame_24_adds;  // samples the 24th frame adds to the ring
};

class Settling : public testing::TestWithParam<SettleCase> {};

TEST_P(Settling, DropsOrPadsTheMeasuredExcessOnce) {
    Playback p(48000, 20.0f);
    const std::vector<float> frame(480, 0.1f);
    for (int i = 0; i < 3; ++i) p.push(frame);  // device not started yet
    p.stats->callbacks.store(10);
    const auto fill = static_cast<std::size_t>(960 + GetParam().offset);
    for (int i = 1; i < 24; ++i) {
        p.drain_to(fill);
        ASSERT_EQ(p.push(frame), 480u);
        ASSERT_EQ(p.converter->startup_state(), StartupState::Measuring);
    }
    p.drain_to(fill);
    EXPECT_EQ(p.push(frame), GetParam().frame_24_adds);
    EXPECT_EQ(p.converter->startup_state(), StartupState::Running);
    EXPECT_EQ(p.converter->pending_skip(), 0u);
    p.drain_to(fill);
    EXPECT_EQ(p.push(frame), 480u);  // settled: back to whole frames
}

INSTANTIATE_TEST_SUITE_P(Excess, Settling,
                         testing::Values(SettleCase{100, 380}, SettleCase{-100, 580}, SettleCase{50, 480},
                                         SettleCase{-50, 480}, SettleCase{73, 407}, SettleCase{72, 480}),
                         [](const auto& info) {
                             const int o = info.param.offset;
                             return (o < 0 ? "minus" : "plus") + std::to_string(std::abs(o));
                         });

TEST(OutputConverter, ASettlingSkipSplicesWithoutAJump) {
    Playback p(48000, 20.0f, 1 << 16);
    // 997 Hz: no whole number of periods fits the skip, so a hard splice would jump.
    const double w = 2 * std::numbers::pi * 997.0 / 48000.0;
    std::size_t n = 0;
    auto next = [&] {
        std::vector<float> frame(480);
        for (float& s : frame) s = static_cast<float>(std::sin(w * static_cast<double>(n++)));
        return frame;
    };
    for (int i = 0; i < 3; ++i) p.push(next());
    p.stats->callbacks.store(10);
    // Nothing drains: the fill grows by a frame per frame, so the mean is far above G.
    for (int i = 0; i < 24; ++i) p.push(next());
    ASSERT_GT(p.converter->pending_skip(), 0u);
    while (p.converter->pending_skip() > 0) p.push(next());
    for (int i = 0; i < 3; ++i) p.push(next());

    std::vector<float> played(p.held());
    p.ends.second.pop(played);
    float largest_step = 0.0f;
    for (std::size_t k = 1300; k < played.size(); ++k) {
        largest_step = std::max(largest_step, std::abs(played[k] - played[k - 1]));
    }
    // The sine itself moves at most w per sample.
    EXPECT_LT(largest_step, static_cast<float>(w) * 1.2f);
}

TEST(DriftController, CorrectsAgainstTheFillErrorWithinItsLimit) {
    struct Case {
        double max_ppm;
        double fill_offset;
        double settles_to;
    };
    for (const Case c :
         {Case{1000, 200, -1e-3}, Case{1000, -200, 1e-3}, Case{300, 500, -3e-4}, Case{0, 500, 0}}) {
        SCOPED_TRACE(testing::Message() << c.max_ppm << " ppm, offset " << c.fill_offset);
        DriftConfig config = kDrift;
        config.max_ppm = c.max_ppm;
        DriftController d(config, 48000, 480, 960);
        double out = 0;
        for (int i = 0; i < 20000; ++i) {
            out = d.update(960 + c.fill_offset);
            ASSERT_LE(std::abs(out), c.max_ppm * 1e-6);
            if (i == 0 && c.max_ppm > 0) {
                EXPECT_EQ(std::signbit(out), c.fill_offset > 0);
            }
        }
        EXPECT_DOUBLE_EQ(out, c.settles_to);
    }
}

TEST(DriftController, MovesTheTargetTowardItsGoalAtALimitedRate) {
    DriftController limited(kDrift, 48000, 480, 960);
    limited.set_goal(480);
    limited.update(960);
    // T × 0.4 × 1000 ppm × 48000 = 0.192 samples per update.
    EXPECT_NEAR(limited.current_target(), 960 - 0.192, 1e-9);
    for (int i = 0; i < 3000; ++i) limited.update(limited.current_target());
    EXPECT_DOUBLE_EQ(limited.current_target(), 480);

    DriftConfig unlimited = kDrift;
    unlimited.max_ppm = 0;
    DriftController at_once(unlimited, 48000, 480, 960);
    at_once.set_goal(480);
    EXPECT_EQ(at_once.update(960), 0.0);
    EXPECT_DOUBLE_EQ(at_once.current_target(), 480);
}

TEST(DriftController, ReseedingKeepsTheIntegralAndStartsFromTheMeasuredLevel) {
    DriftController d(kDrift, 48000, 480, 960);
    for (int i = 0; i < 100; ++i) d.update(1160);
    const double integral = d.integrator();
    ASSERT_LT(integral, 0.0);
    ASSERT_GT(integral, -5e-4);  // not yet at the limit

    d.reseed(1100, 960);
    EXPECT_EQ(d.integrator(), integral);
    EXPECT_DOUBLE_EQ(d.current_target(), 1100);
    EXPECT_DOUBLE_EQ(d.goal(), 960);
    // Measured at the seeded level, the loop sees almost no error: the
    // correction is the kept integral plus the target's own slew of 0.192
    // samples per update (0.192 / 480 samples per hop = -4e-4).
    const double out = d.update(1100);
    EXPECT_NEAR(out, integral - 4e-4, 1e-6);
    EXPECT_NEAR(d.current_target(), 1100 - 0.192, 1e-9);
}

TEST(OutputConverter, RaisingTheTargetPadsAtOnceAndLoweringItMeasuresAgain) {
    // 20 → 40 ms at 48 kHz with 900 buffered: 1920 − 900 = 1020 zeros.
    Playback p(48000, 20.0f, 4820);
    p.drain_to(900);
    auto raised = p.converter->raise_target_fill_ms(40.0f);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(*raised, 1020u);
    EXPECT_EQ(p.held(), 1920u);
    EXPECT_EQ(p.stats->ring_fill.load(), 1920u);
    EXPECT_EQ(p.converter->target_fill(), 1920u);
    EXPECT_DOUBLE_EQ(p.converter->drift().current_target(), 1920);

    // A ring too small for the new target refuses it and changes nothing.
    auto too_far = p.converter->raise_target_fill_ms(41.0f);
    ASSERT_FALSE(too_far.has_value());
    EXPECT_EQ(too_far.error().message(),
              "invalid configuration: playback ring of 4820 samples is too small for a 1968-sample target "
              "fill (need "
              "at least 4916)");
    EXPECT_FALSE(p.converter->raise_target_fill_ms(std::nanf("")).has_value());
    EXPECT_EQ(p.converter->target_fill(), 1920u);

    // "Raising" to less: the goal moves, the current target follows gradually.
    auto lower = p.converter->raise_target_fill_ms(10.0f);
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(*lower, 0u);
    EXPECT_EQ(p.converter->startup_state(), StartupState::Running);
    EXPECT_EQ(p.converter->target_fill(), 480u);
    EXPECT_DOUBLE_EQ(p.converter->drift().goal(), 480);
    EXPECT_DOUBLE_EQ(p.converter->drift().current_target(), 1920);
    p.push(std::vector<float>(480, 0.0f));
    EXPECT_LT(p.converter->drift().current_target(), 1920);
    EXPECT_GT(p.converter->drift().current_target(), 1919);

    // Lowering to no less changes nothing; lowering below jumps and measures again.
    EXPECT_EQ(p.converter->lower_target_fill_ms(10.0f), false);
    EXPECT_EQ(p.converter->lower_target_fill_ms(20.0f), false);
    auto lowered = p.converter->lower_target_fill_ms(5.0f);
    ASSERT_TRUE(lowered.has_value());
    EXPECT_TRUE(*lowered);
    EXPECT_EQ(p.converter->target_fill(), 240u);
    EXPECT_DOUBLE_EQ(p.converter->drift().current_target(), 240);
    EXPECT_EQ(p.converter->startup_state(), StartupState::Measuring);
    EXPECT_FALSE(p.converter->lower_target_fill_ms(-1.0f).has_value());
}

TEST(OutputConverter, LatencyIsTheConverterDelayPlusTheTarget) {
    struct Case {
        std::uint32_t rate;
        float target_ms;
        std::size_t latency;
    };
    // 48 kHz: 64 + 960. 44.1 kHz: trunc(0.91875 × 64) = 58, (58 + 882) × 48000 / 44100 = 1023.1.
    // 96 kHz: (128 + 1920) / 2. 16 kHz: (21 + 0) × 3.
    for (const Case c : {Case{48000, 20.0f, 1024}, Case{44100, 20.0f, 1023}, Case{96000, 20.0f, 1024},
                         Case{16000, 0.0f, 63}}) {
        SCOPED_TRACE(c.rate);
        Playback p(c.rate, c.target_ms);
        EXPECT_EQ(p.converter->latency_samples(), c.latency);
    }
}

TEST(OutputConverter, AFullRingDropsAndCountsTheRest) {
    Playback p(48000, 0.0f, 980);
    const std::vector<float> frame(480, 0.5f);
    EXPECT_EQ(p.converter->push_frame(frame), 0u);
    EXPECT_EQ(p.converter->push_frame(frame), 0u);
    EXPECT_EQ(p.converter->push_frame(frame), 460u);
    EXPECT_EQ(p.stats->dropped_samples.load(), 460u);
    EXPECT_EQ(p.held(), 980u);
}

TEST(OutputConverterDeathTest, AFrameOfAnotherLengthStopsTheProgram) {
    Playback p(48000, 20.0f);
    std::vector<float> wrong(481);
    EXPECT_DEATH(p.converter->push_frame(wrong), "push_frame needs exactly one frame");
}

TEST(OutputConverter, AllocatesNothingPerFrame) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        Playback p(rate, 20.0f, 1 << 15);
        const std::vector<float> frame(480, 0.25f);
        vlmx::testing::AllocationScope scope;
        for (int i = 0; i < 3000; ++i) {
            p.stats->callbacks.store(static_cast<std::uint64_t>(i));
            p.drain_to(1200 + (i % 7) * 30);
            p.converter->push_frame(frame);
            if (i % 500 == 100) (void)p.converter->raise_target_fill_ms(30.0f);
            if (i % 500 == 300) (void)p.converter->lower_target_fill_ms(20.0f);
        }
        EXPECT_EQ(scope.count(), 0u) << rate;
    }
}

}  // namespace

namespace {

TEST(OutputConverter, TrimRequestDropsTheExcessOnceAndCountsIt) {
    Playback p(48000, 10.0f);  // target 480
    p.converter->end_measurement();
    std::vector<float> frame(480, 0.25f);
    // Fill far above the target: the ring holds the pre-fill plus three hops.
    for (int i = 0; i < 3; ++i) p.converter->push_frame(frame);
    EXPECT_EQ(p.converter->trim_threshold(), 72u + 480u);
    p.stats->last_callback_frames.store(512);
    EXPECT_EQ(p.converter->trim_threshold(), 72u + 480u + 512u);
    const std::size_t before = p.held();
    ASSERT_GT(before, 480u + p.converter->trim_threshold());

    p.converter->request_trim();
    EXPECT_TRUE(p.converter->trim_requested());
    p.push(frame);
    EXPECT_FALSE(p.converter->trim_requested());
    EXPECT_EQ(p.stats->fill_trims.load(), 1u);
    EXPECT_EQ(p.stats->trimmed_samples.load(), before - 480u);
    // The dropped audio comes out of the following pushes, not the ring.
    for (int i = 0; i < 4; ++i) p.push(frame);
    EXPECT_NEAR(static_cast<double>(p.held()), 480.0 + 5 * 480.0, 20.0);

    // A fill at or below the target is not trimmed and not counted.
    p.drain_to(400);
    p.converter->request_trim();
    p.push(frame);
    EXPECT_EQ(p.stats->fill_trims.load(), 1u);
}

TEST(OutputConverter, RestartedMeasurementCorrectsTheFillOnceMore) {
    Playback p(48000, 10.0f);
    p.stats->callbacks.store(10);
    std::vector<float> frame(480, 0.0f);
    for (int i = 0; i < 30; ++i) {
        p.push(frame);
        p.drain_to(480);
    }
    ASSERT_EQ(p.converter->startup_state(), StartupState::Running);
    ASSERT_EQ(p.converter->pending_skip(), 0u);

    // The fill now settles 600 samples high: a new measurement drops that once.
    p.converter->restart_measurement();
    for (int i = 0; i < 24; ++i) {
        p.drain_to(1080);
        p.push(frame);
    }
    EXPECT_EQ(p.converter->startup_state(), StartupState::Running);
    EXPECT_GT(p.converter->pending_skip(), 0u);
    EXPECT_LE(p.converter->pending_skip(), 600u);
}

}  // namespace
