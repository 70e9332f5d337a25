// How well real-time processing keeps up: the processing thread records every
// hop's processing time (and the engine's own counters) without waiting, and
// any other thread reads a snapshot with percentiles, mean, maximum and load
// at any moment. All fields are relaxed atomics: a snapshot is not an atomic
// picture of all of them, which its readers accept.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace diagnostics {

// The engine's counters as a snapshot carries them.
struct EngineCounters {
    std::uint64_t capture_overflow_samples = 0;
    std::uint64_t playback_zero_filled_samples = 0;
    std::uint64_t suppressor_errors = 0;
    std::uint64_t limited_hops = 0;
    std::uint64_t recorder_dropped_samples = 0;
    std::uint64_t ducking_hops = 0;
    std::uint64_t latency_samples = 0;  // end-to-end estimate at 48 kHz
    float last_input_peak = 0.0f;
    float last_output_peak = 0.0f;
    std::uint8_t last_suppressor_state = 0;

    friend bool operator==(const EngineCounters&, const EngineCounters&) = default;
};

struct MetricsSnapshot {
    std::uint64_t frames = 0;  // hops counted in the histogram
    std::uint64_t p50_us = 0;
    std::uint64_t p95_us = 0;
    std::uint64_t p99_us = 0;
    std::uint64_t max_us = 0;
    double mean_us = 0.0;
    std::uint64_t over_60ms = 0;
    double budget_us = 0.0;
    double load = 0.0;  // mean / budget
    std::uint64_t hops = 0;
    std::uint64_t over_budget = 0;
    EngineCounters counters;
};

class Metrics {
public:
    // One bucket per microsecond; the last collects 60 ms and more.
    static constexpr std::size_t kBuckets = 60001;

    Metrics();

    // Processing thread, right after each hop: five atomic updates, no
    // allocation. A negative time counts as 0.
    void record_hop(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds budget) noexcept;

    // Control threads only: copies and walks the histogram.
    MetricsSnapshot snapshot(std::chrono::nanoseconds frame_budget) const;

    // The engine's counters; this record only carries them into snapshots.
    std::atomic<std::uint64_t> capture_overflow_samples{0};
    std::atomic<std::uint64_t> playback_zero_filled_samples{0};
    std::atomic<std::uint64_t> suppressor_errors{0};
    std::atomic<std::uint64_t> limited_hops{0};
    std::atomic<std::uint64_t> recorder_dropped_samples{0};
    std::atomic<std::uint64_t> ducking_hops{0};
    std::atomic<std::uint64_t> latency_samples{0};
    std::atomic<float> last_input_peak{0.0f};
    std::atomic<float> last_output_peak{0.0f};
    std::atomic<std::uint8_t> last_suppressor_state{0};

private:
    std::unique_ptr<std::atomic<std::uint64_t>[]> histogram_;
    std::atomic<std::uint64_t> total_ns_{0};
    std::atomic<std::uint64_t> max_ns_{0};
    std::atomic<std::uint64_t> hops_{0};
    std::atomic<std::uint64_t> over_budget_{0};
};

}  // namespace diagnostics
