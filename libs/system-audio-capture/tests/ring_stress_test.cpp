// One writer pushing blocks of random sizes with random capture gaps, one
// reader pulling at its own uneven pace, over ten seconds of capture time.
// Every real sample carries its own ring position (+1), so the reader can
// tell a sample that moved from one that was replaced by silence.
#include "system_audio_capture/ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace ring = system_audio_capture::ring;

TEST(ReferenceRingStress, PositionsStayOnTheTimeLineAcrossThreads) {
    constexpr std::uint32_t kRate = 48000;
    constexpr std::uint64_t kCaptureSamples = 10 * kRate;
    auto shared = std::make_shared<ring::Shared>();
    shared->sample_rate.store(kRate);
    auto [sink, reader] = ring::new_ring(2048, shared);

    std::vector<ring::Stamp> written;
    written.reserve(kCaptureSamples);
    std::uint64_t gap_time_samples = 0;
    std::uint64_t gap_count = 0;
    std::atomic<bool> done{false};

    std::thread writer([&] {
        std::mt19937 rng(1234);
        std::uniform_int_distribution<std::size_t> size(1, 1100);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<std::uint64_t> gap(1, kRate / 2);
        std::vector<float> block(1100);
        std::uint64_t time_samples = 0;  // capture time, counted in samples
        while (time_samples < kCaptureSamples) {
            if (!written.empty() && percent(rng) < 8) {
                const std::uint64_t g = gap(rng);
                time_samples += g;
                gap_time_samples += g;
                ++gap_count;
                sink.set_discontinuity();
            }
            const std::size_t n = size(rng);
            const std::uint64_t now_ns = time_samples * 1'000'000'000 / kRate;
            sink.begin_block(now_ns, n);
            const std::uint64_t first = shared->samples.load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(first + i + 1);
            for (std::size_t at = 0; at < n; at += ring::ReferenceSink::kChunk) {
                sink.push_chunk(
                    std::span<const float>(block).subspan(at, std::min(ring::ReferenceSink::kChunk, n - at)));
            }
            sink.end_block(n);
            written.push_back({first, now_ns, static_cast<std::uint32_t>(n)});
            time_samples += n;
            if (percent(rng) < 50) std::this_thread::sleep_for(std::chrono::microseconds(40));
        }
        done.store(true, std::memory_order_release);
    });

    // A second observer hammers the stamp while the writer rewrites it.
    std::vector<ring::Stamp> watched;
    watched.reserve(1 << 20);
    std::thread watcher([&] {
        while (!done.load(std::memory_order_acquire)) {
            if (auto stamp = shared->timeline.read(); stamp && watched.size() < watched.capacity()) {
                watched.push_back(*stamp);
            }
        }
    });

    std::mt19937 rng(99);
    std::uniform_int_distribution<std::size_t> size(1, 1500);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<float> out(1500);
    std::vector<ring::Stamp> seen;
    seen.reserve(1 << 16);
    std::uint64_t zeros = 0;
    std::uint64_t misplaced = 0;
    std::uint64_t torn_order = 0;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        const std::uint64_t base = reader.consumed();
        const std::size_t n = reader.read(std::span<float>(out).first(size(rng)));
        for (std::size_t i = 0; i < n; ++i) {
            if (out[i] == 0.0f) {
                ++zeros;
            } else if (out[i] != static_cast<float>(base + i + 1)) {
                ++misplaced;
            }
        }
        if (auto stamp = reader.timeline()) {
            if (!seen.empty() && stamp->samples_before < seen.back().samples_before) ++torn_order;
            if (seen.size() < seen.capacity()) seen.push_back(*stamp);
        }
        if (finished && reader.available() == 0) break;
        const int p = percent(rng);
        if (p < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // falls far behind
        } else if (p < 40) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    writer.join();
    watcher.join();

    const auto status = shared->snapshot();
    EXPECT_EQ(misplaced, 0u);
    EXPECT_EQ(torn_order, 0u);
    // Everything accounted was read, or is silence still owed to the ring.
    EXPECT_EQ(reader.consumed() + sink.pending_zeros(), status.samples);
    // Every zero read was inserted silence, and all inserted silence is counted.
    EXPECT_EQ(zeros + sink.pending_zeros(), status.gap_samples + status.overflowed_samples);
    // Each gap loses at most one sample to truncation of the time arithmetic.
    EXPECT_LE(status.gap_samples, gap_time_samples);
    EXPECT_GE(status.gap_samples + gap_count, gap_time_samples);
    EXPECT_GT(status.gap_samples, 0u);
    EXPECT_GT(status.overflowed_samples, 0u);
    EXPECT_EQ(status.blocks, written.size());

    // Every stamp the reader saw is one the writer wrote, never a mixture.
    ASSERT_FALSE(seen.empty());
    ASSERT_FALSE(watched.empty());
    std::size_t unknown = 0;
    for (const auto& stamp : watched) seen.push_back(stamp);
    for (const auto& stamp : seen) {
        auto it = std::lower_bound(written.begin(), written.end(), stamp, [](const auto& a, const auto& b) {
            return a.samples_before < b.samples_before;
        });
        if (it == written.end() || !(*it == stamp)) ++unknown;
    }
    EXPECT_EQ(unknown, 0u);
}
