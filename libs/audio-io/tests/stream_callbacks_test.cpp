// The bodies of the capture and playback callbacks: mixing, spreading,
// ring overflow and underflow, statistics and the processing-thread wake-up.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

#include "audio_io/capture.hpp"
#include "audio_io/playback.hpp"

namespace {

using audio_io::ThreadHandle;
using audio_io::capture::CaptureSink;
using audio_io::playback::PlaybackSource;
using audio_io::ring::make_ring;
using audio_io::stats::StreamStats;

// Wires a capture sink to its own ring and statistics, and keeps the consumer end so that a test
// can read what the callback stored. stats and ends are declared before sink because members are
// constructed in declaration order and sink's constructor takes both.
struct CapturePath {
    CapturePath(std::size_t capacity, std::uint16_t channels)
        : stats(std::make_shared<StreamStats>()),
          ends(make_ring(capacity)),
          sink(ends.first, stats, channels) {}
    // Sizes the vector from the fill level first, so the pop takes everything stored; that holds
    // because no other thread uses the ring here.
    std::vector<float> drain() {
        std::vector<float> out(ends.second.available());
        ends.second.pop(out);
        return out;
    }
    std::shared_ptr<StreamStats> stats;
    std::pair<audio_io::ring::Producer, audio_io::ring::Consumer> ends;
    CaptureSink sink;
};

// The mirror image of CapturePath: a test pushes through ends.first and the source reads from
// ends.second, so source again has to be declared last.
struct PlaybackPath {
    PlaybackPath(std::size_t capacity, std::uint16_t channels)
        : stats(std::make_shared<StreamStats>()),
          ends(make_ring(capacity)),
          source(ends.second, stats, channels) {}
    std::shared_ptr<StreamStats> stats;
    std::pair<audio_io::ring::Producer, audio_io::ring::Consumer> ends;
    PlaybackSource source;
};

TEST(CaptureSink, MixesChannelsToMonoAndIgnoresAPartialFrame) {
    struct Case {
        std::uint16_t channels;
        std::vector<float> in;
        std::vector<float> want;
    };
    // Each expected value is the mean of one whole frame: in the three-channel row (0.3 + 0.3 +
    // 0.6) / 3 = 0.4 and (1 - 1 + 0) / 3 = 0.
    const Case cases[] = {
        {1, {0.25f, -0.5f}, {0.25f, -0.5f}},
        {2, {0.25f, 0.75f, -1.0f, 0.0f, 0.9f}, {0.5f, -0.5f}},                 // 0.9 is half a frame
        {3, {0.3f, 0.3f, 0.6f, 1.0f, -1.0f, 0.0f, 0.5f, 0.5f}, {0.4f, 0.0f}},  // two left over
        {0, {0.125f}, {0.125f}},                                               // 0 channels count as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels");
        CapturePath path(64, c.channels);
        path.sink.push_interleaved(std::span<const float>(c.in));
        const auto got = path.drain();
        ASSERT_EQ(got.size(), c.want.size());
        // Thirds and tenths are not exact in binary, so the means are compared with a tolerance.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6f) << i;
        EXPECT_EQ(path.stats->last_callback_frames.load(), c.want.size());
        EXPECT_EQ(path.stats->callbacks.load(), 1u);
    }
}

// Samples are scaled by 1/32768 before mixing: (0.5 + 0.5) / 2 = 0.5 and (-1 + 0) / 2 = -0.5.
// These values are exact in float, so plain equality works.
TEST(CaptureSink, ConvertsIntegerSamples) {
    CapturePath path(8, 2);
    const std::int16_t in[] = {16384, 16384, -32768, 0};
    path.sink.push_interleaved(std::span<const std::int16_t>(in));
    EXPECT_EQ(path.drain(), (std::vector<float>{0.5f, -0.5f}));
}

TEST(CaptureSink, AFullRingLosesTheNewestSamplesAndCountsThemOnce) {
    CapturePath path(300, 2);
    std::vector<float> in(2000);
    // Both channels of frame f carry f / 1000, so the mono sample has the same value and tells
    // which frame it came from.
    for (std::size_t f = 0; f < 1000; ++f) in[2 * f] = in[2 * f + 1] = static_cast<float>(f) / 1000.0f;
    path.sink.push_interleaved(std::span<const float>(in));
    // Drops are counted in mono samples, after mixing: 1000 frames into room for 300 lose 700, not
    // 1400. The frame count below still covers the whole callback.
    EXPECT_EQ(path.stats->dropped_samples.load(), 700u);
    EXPECT_EQ(path.stats->ring_fill.load(), 300u);
    EXPECT_EQ(path.stats->last_callback_frames.load(), 1000u);

    std::array<float, 300> head{};
    // Takes frames 0 to 99, which leaves 200 samples in the ring and room for exactly 100.
    ASSERT_EQ(path.ends.second.pop(std::span<float>(head).first(100)), 100u);
    EXPECT_EQ(head[0], 0.0f);
    EXPECT_FLOAT_EQ(head[99], 0.099f);

    // Room again: the next callback stores its first 100 frames.
    path.sink.push_interleaved(std::span<const float>(in));
    EXPECT_EQ(path.stats->dropped_samples.load(), 700u + 900u);
    EXPECT_EQ(path.stats->ring_fill.load(), 300u);
    // The ring now holds frames 100 to 299 of the first callback followed by frames 0 to 99 of the
    // second.
    ASSERT_EQ(path.ends.second.pop(head), 300u);
    EXPECT_FLOAT_EQ(head[199], 0.299f);  // end of the first callback's samples
    EXPECT_EQ(head[200], 0.0f);          // start of the second callback's
    EXPECT_EQ(path.stats->callbacks.load(), 2u);
}

TEST(PlaybackSource, SpreadsSamplesAndFillsWhatTheRingLacksWithSilence) {
    PlaybackPath path(1024, 2);
    std::vector<float> mono(100);
    std::iota(mono.begin(), mono.end(), 1.0f);
    for (auto& v : mono) v /= 1000.0f;
    path.ends.first.push(mono);

    // The 9.0 prefill makes any sample the callback fails to write show up in the checks below.
    std::vector<float> out(512 * 2 + 1, 9.0f);  // one trailing half frame
    path.source.fill_interleaved(std::span<float>(out));
    for (std::size_t f = 0; f < 100; ++f) {
        ASSERT_EQ(out[2 * f], mono[f]) << f;
        ASSERT_EQ(out[2 * f + 1], mono[f]) << f;
    }
    for (std::size_t i = 200; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    // 512 frames less the 100 queued samples leave 412. The count is per frame, not per channel,
    // and the trailing half frame is silenced without being counted.
    EXPECT_EQ(path.stats->zero_filled_samples.load(), 412u);
    // The fill level is the one found before the callback took its samples; afterwards the ring is
    // empty.
    EXPECT_EQ(path.stats->ring_fill.load(), 100u);
    EXPECT_EQ(path.stats->last_callback_frames.load(), 512u);
    EXPECT_EQ(path.stats->callbacks.load(), 1u);
}

TEST(PlaybackSource, WritesTheTypesSilenceAndClampsIntegerOutput) {
    PlaybackPath u16(16, 1);
    std::vector<std::uint16_t> out16(4, 7);
    // With an empty ring the output is pure silence, which for unsigned samples is the midpoint
    // 32768 rather than 0.
    u16.source.fill_interleaved(std::span<std::uint16_t>(out16));
    EXPECT_EQ(out16, (std::vector<std::uint16_t>(4, 32768)));

    PlaybackPath i16(16, 3);
    const float loud = 1.5f;
    i16.ends.first.push(std::span<const float>(&loud, 1));
    std::vector<std::int16_t> outi(4, 7);  // one frame and a partial one
    i16.source.fill_interleaved(std::span<std::int16_t>(outi));
    EXPECT_EQ(outi, (std::vector<std::int16_t>{32767, 32767, 32767, 0}));
    // The only whole frame was served from the ring, so the silenced partial frame does not count
    // as underflow.
    EXPECT_EQ(i16.stats->zero_filled_samples.load(), 0u);

    PlaybackPath f32(16, 1);
    f32.ends.first.push(std::span<const float>(&loud, 1));
    float outf = 0.0f;
    f32.source.fill_interleaved(std::span<float>(&outf, 1));
    // Float output is passed on unclamped, unlike the integer case above.
    EXPECT_EQ(outf, 1.5f);
}

TEST(StreamCallbacks, WakeTheStoredProcessingThread) {
    CapturePath capture(1024, 1);
    const float x[16] = {};
    capture.sink.push_interleaved(std::span<const float>(x));  // nobody stored: nothing to wake

    std::shared_ptr<ThreadHandle> handle;
    std::atomic<bool> woken{false};
    std::atomic<bool> ready{false};
    // handle is written before ready is set, and the main thread reads it only after seeing ready,
    // so the atomic orders the two accesses. The loop around park() rechecks the callback count,
    // so an early wake-up does no harm.
    std::thread processing([&] {
        handle = ThreadHandle::current();
        ready = true;
        while (!capture.stats->processing_thread.get()) std::this_thread::yield();
        // Parks until the callback below wakes it (the test's time-out bounds a hang).
        while (capture.stats->callbacks.load() < 2) handle->park();
        woken = true;
    });
    while (!ready) std::this_thread::yield();
    ASSERT_TRUE(capture.stats->processing_thread.set(handle));
    EXPECT_FALSE(capture.stats->processing_thread.set(ThreadHandle::current()));  // first value stays
    // Gives the thread time to park, so that the usual case is a real wake-up; a wake-up that
    // comes first is remembered anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    capture.sink.push_interleaved(std::span<const float>(x));
    processing.join();
    EXPECT_TRUE(woken);
}

TEST(ThreadHandle, RemembersAWakeUpThatCameBeforeThePark) {
    auto self = ThreadHandle::current();
    self->unpark();
    self->park();  // returns at once
    // The park above used up the stored wake-up, so this one runs into its time-out and reports
    // false.
    EXPECT_FALSE(self->park_for(std::chrono::milliseconds(1)));
    self->unpark();
    self->unpark();  // wake-ups do not accumulate
    EXPECT_TRUE(self->park_for(std::chrono::milliseconds(1)));
    EXPECT_FALSE(self->park_for(std::chrono::milliseconds(1)));
}

TEST(StreamCallbacks, AllocateNothing) {
    CapturePath capture(4096, 2);
    PlaybackPath playback(4096, 2);
    // Storing a thread makes each capture callback go through the wake-up path too, so that path
    // is covered by the allocation count.
    ASSERT_TRUE(capture.stats->processing_thread.set(ThreadHandle::current()));
    std::vector<std::int32_t> in(2 * 1000, 1 << 20);
    std::vector<std::int32_t> out(2 * 1000);
    std::vector<float> scratch(1000);
    // Starts after the paths and vectors are set up, so that only the callbacks and ring transfers
    // are counted.
    vlmx::testing::AllocationScope scope;
    // Each round moves 1000 samples in and out of both 4096-sample rings, so neither fills up,
    // while their positions wrap many times over.
    for (int i = 0; i < 2000; ++i) {
        capture.sink.push_interleaved(std::span<const std::int32_t>(in));
        capture.ends.second.pop(scratch);
        playback.ends.first.push(scratch);
        playback.source.fill_interleaved(std::span<std::int32_t>(out));
    }
    EXPECT_EQ(scope.count(), 0u);
    // Both channels are equal and 2^20 / 2^31 is exact in float, so the value survives the round
    // trip unchanged.
    EXPECT_EQ(out[0], 1 << 20);
}

}  // namespace
