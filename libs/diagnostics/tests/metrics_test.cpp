/*
 * Checks the hop statistics against figures worked out by hand, then the carried counters and the
 * promise that recording does not allocate. The parameterised suite feeds runs of equal hop times
 * into a fresh Metrics and compares one snapshot; the other tests cover the budget, negative times
 * and a reader running alongside.
 */
#include "diagnostics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

namespace {

using namespace std::chrono_literals;
using diagnostics::Metrics;
using std::chrono::nanoseconds;

struct HopRun {
    nanoseconds time;
    int count;
};

// Expected times are in microseconds, while the hops carry their own units.
struct SnapshotCase {
    const char* name;
    std::vector<HopRun> hops;
    std::uint64_t p50, p95, p99, max_us, over_60ms;
    double mean_us;
};

class Snapshot : public testing::TestWithParam<SnapshotCase> {};

TEST_P(Snapshot, GivesPercentilesMeanAndMaximum) {
    const SnapshotCase& c = GetParam();
    Metrics m;
    std::uint64_t total = 0;
    for (const HopRun& r : c.hops) {
        for (int i = 0; i < r.count; ++i) m.record_hop(r.time, 10ms);
        total += std::uint64_t(r.count);
    }
    const auto s = m.snapshot(10ms);
    // frames comes from the histogram and hops from its own counter; with no hop in progress they
    // must agree.
    EXPECT_EQ(s.frames, total);
    EXPECT_EQ(s.hops, total);
    EXPECT_EQ(s.p50_us, c.p50);
    EXPECT_EQ(s.p95_us, c.p95);
    EXPECT_EQ(s.p99_us, c.p99);
    EXPECT_EQ(s.max_us, c.max_us);
    EXPECT_EQ(s.over_60ms, c.over_60ms);
    EXPECT_NEAR(s.mean_us, c.mean_us, 0.01);
}

std::vector<HopRun> one_to_hundred_us() {
    std::vector<HopRun> v;
    // The extra 999 ns must not lift a hop into the next bucket, yet it counts in the mean: 50.5 +
    // 0.999 = 51.499.
    for (int us = 1; us <= 100; ++us) v.push_back({nanoseconds(us * 1000 + 999), 1});
    return v;
}

// In one_long_outlier the 99th percentile has rank ceil(99.99) = 100 of 101, still a 300 us hop,
// while the mean is 100,000 / 101 = 990.099. In exactly_60ms the median has rank 1 and gives 1000;
// the higher ranks fall in the last bucket.
INSTANTIATE_TEST_SUITE_P(
    Hops, Snapshot,
    testing::Values(
        SnapshotCase{"none", {}, 0, 0, 0, 0, 0, 0.0},
        SnapshotCase{"one_long_outlier", {{300us, 100}, {70ms, 1}}, 300, 300, 300, 70000, 1, 990.099},
        SnapshotCase{"single_hop", {{2ms, 1}}, 2000, 2000, 2000, 2000, 0, 2000.0},
        // Buckets round down to whole microseconds.
        SnapshotCase{"spread", one_to_hundred_us(), 50, 95, 99, 100, 0, 51.499},
        // The overflow bucket reports the true maximum.
        SnapshotCase{"all_over_60ms", {{61ms, 3}, {75ms, 1}}, 75000, 75000, 75000, 75000, 4, 64500.0},
        SnapshotCase{"exactly_60ms", {{1ms, 1}, {60ms, 1}}, 1000, 60000, 60000, 60000, 1, 30500.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Metrics, LoadIsTheMeanOverTheBudget) {
    Metrics m;
    for (int i = 0; i < 4; ++i) m.record_hop(2500us, 10ms);
    const auto s = m.snapshot(10ms);
    EXPECT_DOUBLE_EQ(s.budget_us, 10000.0);
    EXPECT_DOUBLE_EQ(s.load, 0.25);
    // A zero budget gives a load of 0 instead of a division by zero.
    EXPECT_DOUBLE_EQ(m.snapshot(0ns).load, 0.0);
    EXPECT_DOUBLE_EQ(m.snapshot(1500ms).budget_us, 1.5e6);
    EXPECT_DOUBLE_EQ(Metrics().snapshot(10ms).load, 0.0);
}

TEST(Metrics, CountsHopsOverTheBudgetAndClampsNegativeTimes) {
    Metrics m;
    m.record_hop(10ms, 10ms);  // exactly at the budget: not over
    m.record_hop(10ms + 1ns, 10ms);
    // Lands in bucket 0. The median has rank 2 of 3 and so is still 10000.
    m.record_hop(-5us, 10ms);
    const auto s = m.snapshot(10ms);
    EXPECT_EQ(s.over_budget, 1u);
    EXPECT_EQ(s.hops, 3u);
    EXPECT_EQ(s.p50_us, 10000u);
    EXPECT_EQ(s.max_us, 10000u);
}

TEST(Metrics, SnapshotCarriesTheEngineCounters) {
    Metrics m;
    // The integer counters get different values from 1 to 7, so two of them swapped in the
    // snapshot would show.
    m.capture_overflow_samples = 1;
    m.playback_zero_filled_samples = 2;
    m.suppressor_errors = 3;
    m.limited_hops = 4;
    m.recorder_dropped_samples = 5;
    m.ducking_hops = 6;
    m.latency_samples = 7;
    m.last_input_peak = 0.5f;
    m.last_output_peak = 0.25f;
    m.last_suppressor_state = 3;
    EXPECT_EQ(m.snapshot(10ms).counters, (diagnostics::EngineCounters{1, 2, 3, 4, 5, 6, 7, 0.5f, 0.25f, 3}));
}

TEST(Metrics, RecordingAllocatesNothingAndKeepsUpWithAReader) {
    Metrics m;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) (void)m.snapshot(10ms);
    });
    // Opened after the reader thread is created, because creating it may allocate here. The scope
    // counts this thread only, so the vectors that snapshot() builds in the reader do not matter.
    vlmx::testing::AllocationScope scope;
    // Times run from 0 to 139,993 ns and so spread over buckets 0 to 139.
    for (int i = 0; i < 20000; ++i) m.record_hop(nanoseconds(i * 7), 10ms);
    EXPECT_EQ(scope.count(), 0u);
    done = true;
    reader.join();
    EXPECT_EQ(m.snapshot(10ms).frames, 20000u);
}

}  // namespace
