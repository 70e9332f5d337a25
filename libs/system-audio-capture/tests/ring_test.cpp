/*
 * Pins down, on a single thread, how the ring keeps sample positions in step with capture time.
 * Blocks go in through the sink with a time stamp; samples come out through the reader, and the
 * counters of the shared state must account for both. Samples that find no room, and marked gaps
 * in time, turn into zeros at their own positions, so what follows does not shift. Silence that
 * does not fit yet is owed as pending_zeros and goes in ahead of newer samples.
 */
#include "system_audio_capture/ring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "vlmx/testing/alloc_counter.hpp"

namespace ring = system_audio_capture::ring;

namespace {

struct Fixture {
    explicit Fixture(std::size_t capacity, std::uint32_t rate = 48000)
        : shared(std::make_shared<ring::Shared>()), ends(ring::new_ring(capacity, shared)) {
        // A new Shared holds rate 0, and new_ring is given no other rate. The gap cases need it to
        // turn nanoseconds into samples.
        shared->sample_rate.store(rate);
    }
    ring::ReferenceSink& sink() { return ends.first; }
    ring::ReferenceReader& reader() { return ends.second; }
    // Asks for up to n samples and returns those that were there, without waiting: take(100) with
    // 10 buffered gives 10.
    std::vector<float> take(std::size_t n) {
        std::vector<float> out(n);
        out.resize(reader().read(out));
        return out;
    }

    // Must stay declared before ends: members are initialised in this order, and ends is built
    // from shared.
    std::shared_ptr<ring::Shared> shared;
    std::pair<ring::ReferenceSink, ring::ReferenceReader> ends;
};

// Counts up from first, so ramp(3, 5) is 5, 6, 7. Starting above zero keeps real samples distinct
// from inserted silence.
std::vector<float> ramp(std::size_t n, float first) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace

TEST(Timeline, NoneBeforeTheFirstBlockThenTheBlocksStamp) {
    Fixture f(1024);
    EXPECT_EQ(f.reader().timeline(), std::nullopt);
    f.sink().push_block(1'000'000, std::vector<float>(480, 0.5f));
    EXPECT_EQ(f.reader().timeline(), (ring::Stamp{0, 1'000'000, 480}));
    // 480 samples at 48 kHz last 10 ms, so this block follows directly on the one stamped at 1 ms.
    // The stamp holds the samples before the block, its time and its length.
    f.sink().push_block(11'000'000, std::vector<float>(100, 0.5f));
    EXPECT_EQ(f.reader().timeline(), (ring::Stamp{480, 11'000'000, 100}));
}

TEST(Timeline, LengthSaturatesAtTheLargestU32) {
    ring::Timeline timeline;
    // The largest length has to come back unchanged, with no bits lost between write and read.
    timeline.write({1, 2, std::numeric_limits<std::uint32_t>::max()});
    EXPECT_EQ(timeline.read(), (ring::Stamp{1, 2, std::numeric_limits<std::uint32_t>::max()}));
}

TEST(ReferenceRing, CapacityIsAtLeast64) {
    EXPECT_EQ(Fixture(10).reader().capacity(), 64u);
    EXPECT_EQ(Fixture(0).reader().capacity(), 64u);
    // Above the minimum the capacity is kept exactly, not rounded up to a power of two.
    EXPECT_EQ(Fixture(96000).reader().capacity(), 96000u);
}

TEST(ReferenceRing, OverflowBecomesSilenceAndLaterSamplesKeepTheirPositions) {
    Fixture f(10);  // 64 samples
    // 64 samples fit and 36 are lost, yet all 100 count as samples, because the lost ones keep
    // their positions as silence owed.
    f.sink().push_block(1'000'000, ramp(100, 1.0f));
    auto status = f.shared->snapshot();
    EXPECT_EQ(f.reader().available(), 64u);
    EXPECT_EQ(f.sink().pending_zeros(), 36u);
    EXPECT_EQ(status.overflowed_samples, 36u);
    EXPECT_EQ(status.overflows, 1u);
    EXPECT_EQ(status.samples, 100u);
    EXPECT_EQ(f.take(64), ramp(64, 1.0f));

    // Now there is room: the 36 zeros go in first as positions 64 to 99, then the 10 new samples
    // from position 100.
    f.sink().push_block(4'000'000, ramp(10, 1001.0f));
    EXPECT_EQ(f.shared->snapshot().samples, 110u);
    EXPECT_EQ(f.sink().pending_zeros(), 0u);
    EXPECT_EQ(f.take(36), std::vector<float>(36, 0.0f));
    EXPECT_EQ(f.reader().consumed(), 100u);  // the next sample is ring position 100
    EXPECT_EQ(f.take(100), ramp(10, 1001.0f));
    EXPECT_EQ(f.reader().consumed(), 110u);
    // Writing owed silence later is not a new overflow.
    EXPECT_EQ(f.shared->snapshot().overflows, 1u);
}

TEST(ReferenceRing, OverflowsCountOncePerBlock) {
    Fixture f(64);
    f.sink().push_block(0, std::vector<float>(600, 0.1f));  // three chunks, the last two overflow
    auto status = f.shared->snapshot();
    EXPECT_EQ(status.overflows, 1u);
    // 600 less the 64 that fit. The next block adds its 10 in full, which makes 546.
    EXPECT_EQ(status.overflowed_samples, 536u);
    f.sink().push_block(12'500'000, std::vector<float>(10, 0.1f));  // still no room
    status = f.shared->snapshot();
    EXPECT_EQ(status.overflows, 2u);
    EXPECT_EQ(status.overflowed_samples, 546u);
    EXPECT_EQ(f.sink().pending_zeros(), 546u);
}

TEST(ReferenceRing, PendingSilenceIsWrittenAsRoomAllows) {
    Fixture f(64);
    f.sink().push_block(0, std::vector<float>(164, 0.1f));  // 100 owed
    f.take(30);
    // After 30 zeros 70 are still owed. The new samples may not overtake them, so they become
    // silence too: 70 + 5 = 75.
    f.sink().push_block(0, ramp(5, 1.0f));  // 30 zeros fit, the 5 samples overflow too
    EXPECT_EQ(f.sink().pending_zeros(), 75u);
    f.take(64);
    // 75 - 64 leaves 11 owed, and the 5 lost samples make 16.
    f.sink().push_block(0, ramp(5, 1.0f));  // 64 zeros fit, nothing else
    EXPECT_EQ(f.sink().pending_zeros(), 16u);
    f.take(64);
    f.sink().push_block(0, ramp(5, 7.0f));
    EXPECT_EQ(f.sink().pending_zeros(), 0u);
    EXPECT_EQ(f.take(64), [] {
        std::vector<float> want(16, 0.0f);
        for (float x : ramp(5, 7.0f)) want.push_back(x);
        return want;
    }());
    // Every accounted sample has been read or is still owed.
    EXPECT_EQ(f.reader().consumed(), f.shared->snapshot().samples);
}

// The second block's arrival, whether a discontinuity was marked before it, and the zeros expected
// between the two blocks.
struct GapCase {
    const char* name;
    bool discontinuity;
    std::uint64_t arrival_ns;
    std::uint64_t want_zeros;
};
class ReferenceGap : public testing::TestWithParam<GapCase> {};
TEST_P(ReferenceGap, FillsOnlyMarkedGapsUpToOneSecond) {
    const auto& c = GetParam();
    Fixture f(96000);
    // A 10 ms block at 0.99 s: the next one is expected at 1 s.
    f.sink().push_block(990'000'000, std::vector<float>(480, 0.5f));
    if (c.discontinuity) f.sink().set_discontinuity();
    f.sink().push_block(c.arrival_ns, std::vector<float>(480, 0.5f));

    const auto status = f.shared->snapshot();
    EXPECT_EQ(status.gap_samples, c.want_zeros);
    EXPECT_EQ(status.samples, 960 + c.want_zeros);
    // samples_before includes the inserted silence, so the stamp still points at the block's own
    // first sample.
    EXPECT_EQ(f.reader().timeline(), (ring::Stamp{480 + c.want_zeros, c.arrival_ns, 480}));
    std::vector<float> all = f.take(96000);
    // Has to stop the case on failure, as the index used below could otherwise lie past the end.
    ASSERT_EQ(all.size(), 960 + c.want_zeros);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0.0f), static_cast<long>(c.want_zeros));
    EXPECT_EQ(all[480 + c.want_zeros], 0.5f);
}
// The next block is due at 1 s. Arriving at 1.5 s leaves 0.5 s, or 24000 zeros at 48 kHz. A gap of
// exactly one second is still filled with 48000, one nanosecond more is not filled at all, and an
// early block inserts nothing.
INSTANTIATE_TEST_SUITE_P(Arrivals, ReferenceGap,
                         testing::Values(GapCase{"half_second_late", true, 1'500'000'000, 24000},
                                         GapCase{"exactly_one_second_late", true, 2'000'000'000, 48000},
                                         GapCase{"more_than_a_second_late", true, 2'000'000'001, 0},
                                         GapCase{"one_and_a_half_seconds_late", true, 2'500'000'000, 0},
                                         GapCase{"on_time", true, 1'000'000'000, 0},
                                         GapCase{"early", true, 999'000'000, 0},
                                         GapCase{"late_but_not_marked", false, 1'500'000'000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReferenceRing, FirstBlockAfterADiscontinuityHasNothingToBridge) {
    Fixture f(1024);
    f.sink().set_discontinuity();
    f.sink().push_block(5'000'000'000, std::vector<float>(48, 0.5f));
    EXPECT_EQ(f.shared->snapshot().gap_samples, 0u);
    // The flag is used up by that block: a later gap inserts nothing.
    f.sink().push_block(5'500'000'000, std::vector<float>(48, 0.5f));
    // The first block ends at 5.001 s. Had the flag stayed set, the 499 ms up to 5.5 s would have
    // added 23952 zeros.
    EXPECT_EQ(f.shared->snapshot().gap_samples, 0u);
}

TEST(ReferenceRing, SilentRunAndPeakFollowEachBlock) {
    Fixture f(4096);
    f.sink().push_block(0, std::vector<float>(100, 0.0f));
    // Negative zero counts as silence too, and the run carries on across blocks: 100 + 50.
    f.sink().push_block(0, std::vector<float>(50, -0.0f));
    auto status = f.shared->snapshot();
    EXPECT_EQ(status.silent_run, 150u);
    EXPECT_EQ(status.last_peak, 0.0f);

    std::vector<float> block(300, 0.0f);
    // The peak is an absolute value taken over the whole block, so a negative sample in a later
    // chunk has to count.
    block[299] = -0.75f;  // in the second chunk
    // A NaN must neither become the peak nor hide the real one.
    block[10] = std::numeric_limits<float>::quiet_NaN();
    f.sink().push_block(0, block);
    status = f.shared->snapshot();
    EXPECT_EQ(status.silent_run, 0u);
    EXPECT_EQ(status.last_peak, 0.75f);
    EXPECT_EQ(status.blocks, 3u);

    f.sink().push_block(0, std::vector<float>(20, 0.0f));
    EXPECT_EQ(f.shared->snapshot().silent_run, 20u);
}

TEST(ReferenceRing, DiscardToBacklogDropsTheOldest) {
    Fixture f(1024);
    f.sink().push_block(0, ramp(100, 1.0f));
    EXPECT_EQ(f.reader().discard_to_backlog(200), 0u);
    EXPECT_EQ(f.reader().discard_to_backlog(100), 0u);
    EXPECT_EQ(f.reader().discard_to_backlog(30), 70u);
    // Dropped samples count as consumed, so the reader's position stays true: the next value is
    // 71, at position 70.
    EXPECT_EQ(f.reader().consumed(), 70u);
    EXPECT_EQ(f.take(100), ramp(30, 71.0f));
}

TEST(ReferenceRing, EachEndSeesTheOtherAbandoned) {
    Fixture f(256);
    EXPECT_FALSE(f.reader().writer_abandoned());
    EXPECT_FALSE(f.sink().reader_abandoned());
    f.sink().push_block(0, ramp(10, 1.0f));
    { ring::ReferenceSink gone = std::move(f.sink()); }
    // Moving the sink out and destroying it closes the writer's end; the moved-from object left in
    // the fixture does not keep it open.
    EXPECT_TRUE(f.reader().writer_abandoned());
    EXPECT_EQ(f.take(64), ramp(10, 1.0f));  // what was written stays readable
    EXPECT_EQ(f.reader().available(), 0u);

    Fixture g(256);
    { ring::ReferenceReader gone = std::move(g.reader()); }
    EXPECT_TRUE(g.sink().reader_abandoned());
    g.sink().push_block(0, ramp(10, 1.0f));  // writing on stays harmless
    // The samples are still accounted for although nobody can read them.
    EXPECT_EQ(g.shared->snapshot().samples, 10u);
}

TEST(ReferenceRing, WriteAndReadPathsAllocateNothing) {
    Fixture f(4096);
    // Each round writes 733 samples and reads 512. The surplus of 221 fills the 4096 places well
    // within the 50 rounds between discards, which forces overflows.
    std::vector<float> block(733, 0.25f);
    std::vector<float> out(512);
    f.sink().push_block(1, block);  // warm-up
    f.reader().read(out);

    // Opened only after the buffers exist and one write and read have run, so that just the
    // repeated paths are counted.
    vlmx::testing::AllocationScope scope;
    std::uint64_t now = 1'000'000;
    for (int i = 0; i < 2000; ++i) {
        if (i % 7 == 0) f.sink().set_discontinuity();
        f.sink().push_block(now, block);
        // A block lasts about 15.3 ms but time moves on 20 ms, so a marked block finds a gap of
        // about 227 samples to fill.
        now += 20'000'000;
        f.reader().read(out);
        if (i % 50 == 0) f.reader().discard_to_backlog(100);
        (void)f.reader().available();
        (void)f.reader().timeline();
        (void)f.reader().sample_rate();
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(f.shared->snapshot().overflows, 0u);  // the overflow path ran too
    EXPECT_GT(f.shared->snapshot().gap_samples, 0u);
}
