#include "audio_engine/ref_converter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

namespace ring = system_audio_capture::ring;
using audio_engine::ref_converter::ConverterSettings;
using audio_engine::ref_converter::ConverterState;
using audio_engine::ref_converter::ReferenceConverter;

constexpr std::uint64_t kHopNs = 10'000'000;

// A capture at 48 kHz writing one 480-sample block of a tone per 10 ms of
// simulated time, and the converter reading one hop per 10 ms.
struct Feed {
    std::shared_ptr<ring::Shared> shared = std::make_shared<ring::Shared>();
    std::optional<ring::ReferenceSink> sink;
    std::optional<ring::ReferenceReader> reader;
    std::uint64_t now = 1'000'000'000;
    std::size_t written = 0;

    Feed() {
        shared->sample_rate.store(48000);
        auto [s, r] = ring::new_ring(96000, shared);
        sink.emplace(std::move(s));
        reader.emplace(std::move(r));
    }
    void write_block() {
        std::vector<float> block(480);
        for (float& v : block) v = 0.3f * std::sin(0.05f * static_cast<float>(written++));
        sink->push_block(now - 5'000'000, block);
    }
};

TEST(ReferenceConverter, NeedsAKnownRateAndARingThatHoldsTheTarget) {
    Feed feed;
    feed.shared->sample_rate.store(0);
    auto none = ReferenceConverter::create(*std::move(feed.reader), ConverterSettings{}, 1);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().second, "the reference has no sample rate yet");

    auto shared = std::make_shared<ring::Shared>();
    shared->sample_rate.store(48000);
    auto [sink, small] = ring::new_ring(2000, shared);
    auto refused = ReferenceConverter::create(std::move(small), ConverterSettings{}, 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().second, "the reference ring (2000 frames) is too small for a 13 ms target");
}

TEST(ReferenceConverter, PrimesThenDeliversTheReferenceAtItsTarget) {
    Feed feed;
    auto converter = *ReferenceConverter::create(*std::move(feed.reader), ConverterSettings{}, 7);
    EXPECT_EQ(converter.session(), 7u);
    std::vector<float> hop(480);
    int audio = 0;
    for (int i = 0; i < 300; ++i) {
        feed.write_block();
        if (converter.next_hop(hop, feed.now)) ++audio;
        feed.now += kHopNs;
    }
    EXPECT_EQ(converter.state(), ConverterState::Running);
    EXPECT_GT(audio, 290);
    float peak = 0.0f;
    for (float v : hop) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 0.3f, 0.02f);
    EXPECT_GT(converter.lag_ms(), 0.0);
    EXPECT_LT(converter.lag_ms(), 40.0);
    EXPECT_EQ(converter.counters().resyncs, 0u);
}

TEST(ReferenceConverter, WaitsAfterTenEmptyHopsAndResyncsWhenAudioReturns) {
    Feed feed;
    auto converter = *ReferenceConverter::create(*std::move(feed.reader), ConverterSettings{}, 1);
    std::vector<float> hop(480);
    for (int i = 0; i < 100; ++i, feed.now += kHopNs) {
        feed.write_block();
        converter.next_hop(hop, feed.now);
    }
    ASSERT_EQ(converter.state(), ConverterState::Running);
    for (int i = 0; i < 20; ++i, feed.now += kHopNs) converter.next_hop(hop, feed.now);
    EXPECT_EQ(converter.state(), ConverterState::Waiting);
    for (int i = 0; i < 50; ++i, feed.now += kHopNs) {
        feed.write_block();
        converter.next_hop(hop, feed.now);
    }
    EXPECT_EQ(converter.counters().resyncs, 1u);
    EXPECT_EQ(converter.state(), ConverterState::Running);
    EXPECT_GT(converter.gap_ms(), 0.0);
}

TEST(ReferenceConverter, ABriefGapPrimesAgainWithMoreMargin) {
    Feed feed;
    auto converter = *ReferenceConverter::create(*std::move(feed.reader), ConverterSettings{}, 1);
    std::vector<float> hop(480);
    for (int i = 0; i < 100; ++i, feed.now += kHopNs) {
        feed.write_block();
        converter.next_hop(hop, feed.now);
    }
    const double target = converter.target_ms();
    for (int i = 0; i < 4; ++i, feed.now += kHopNs) converter.next_hop(hop, feed.now);
    EXPECT_EQ(converter.state(), ConverterState::Priming);
    for (int i = 0; i < 20; ++i, feed.now += kHopNs) {
        feed.write_block();
        converter.next_hop(hop, feed.now);
    }
    EXPECT_EQ(converter.counters().underruns, 1u);
    EXPECT_EQ(converter.counters().resyncs, 0u);
    EXPECT_GE(converter.target_ms(), target + 3.0 - 1e-9);
}

// A capture that hands its audio over in lumps of four blocks, as a monitor
// source does, with a clock exactly that of the hops: after a gap has sent
// the converter back to priming with a larger target, the backlog it holds
// (the reference's alignment to the microphone) stays where priming put it,
// and the drift it reports stays near the true zero. Sliding the backlog
// over to the new target moves the echo's alignment for many seconds, which
// the canceller takes for a changing echo path.
TEST(ReferenceConverter, HoldsItsAlignmentAfterPrimingAgainOnALumpyCapture) {
    Feed feed;
    auto converter = *ReferenceConverter::create(*std::move(feed.reader), ConverterSettings{}, 1);
    std::vector<float> hop(480);
    int hops = 0;
    const auto step = [&](bool deliver) {
        if (deliver && hops % 4 == 3) {
            for (int b = 0; b < 4; ++b) feed.write_block();
        }
        converter.next_hop(hop, feed.now);
        feed.now += kHopNs;
        ++hops;
    };
    for (int i = 0; i < 300; ++i) step(true);
    for (int i = 0; i < 5; ++i) step(false);
    for (int i = 0; i < 300; ++i) step(true);
    ASSERT_EQ(converter.state(), ConverterState::Running);
    ASSERT_GE(converter.counters().underruns, 1u);
    const auto backlog = [&] {
        while (hops % 4 != 0) step(true);
        return static_cast<double>(converter.reader().available());
    };
    const double settled = backlog();
    double lowest = settled, highest = settled;
    for (int s = 0; s < 30; ++s) {
        for (int i = 0; i < 100; ++i) step(true);
        lowest = std::min(lowest, backlog());
        highest = std::max(highest, backlog());
    }
    EXPECT_LT(highest - lowest, 8.0) << "from " << settled << " the backlog ranged " << lowest << " to "
                                     << highest;
    EXPECT_LT(std::abs(converter.drift_ppm()), 20.0);
    EXPECT_EQ(converter.counters().resyncs, 0u);
}

// A capture whose clock runs 150 ppm off the hops': the converter finds
// that drift and follows it, so that over a minute the backlog neither runs
// dry nor piles up, and it never primes again.
TEST(ReferenceConverter, FollowsARealDriftWithoutRunningDry) {
    for (const double ppm : {150.0, -150.0}) {
        Feed feed;
        auto converter = *ReferenceConverter::create(*std::move(feed.reader), ConverterSettings{}, 1);
        std::vector<float> hop(480);
        double produced = 0.0;
        std::size_t pushed = 0;
        double lowest = 1e9, highest = 0.0;
        for (int i = 0; i < 6000; ++i, feed.now += kHopNs) {
            produced += 480.0 * (1.0 + ppm * 1e-6);
            std::vector<float> block(static_cast<std::size_t>(produced) - pushed, 0.1f);
            pushed += block.size();
            feed.sink->push_block(feed.now - 5'000'000, block);
            converter.next_hop(hop, feed.now);
            if (i >= 1000) {
                lowest = std::min(lowest, converter.level_ms());
                highest = std::max(highest, converter.level_ms());
            }
        }
        EXPECT_NEAR(converter.drift_ppm(), ppm, 15.0) << ppm;
        EXPECT_LT(highest - lowest, 2.5)
            << ppm << " ppm: the backlog ranged " << lowest << " to " << highest << " ms";
        EXPECT_EQ(converter.counters().underruns, 0u) << ppm;
        EXPECT_EQ(converter.counters().resets, 0u) << ppm;
    }
}

}  // namespace
