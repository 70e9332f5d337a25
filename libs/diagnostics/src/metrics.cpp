/*
 * Collects hop times in a histogram of one-microsecond buckets and turns them into percentiles,
 * mean and load on request. Recording touches only atomics, while a snapshot copies the buckets
 * first and does its slower work on the copy. Nothing locks, so a snapshot taken during a hop may
 * see some of that hop's updates and not others.
 */
#include "diagnostics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace diagnostics {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Without the clamp a negative time would turn into a huge unsigned one.
std::uint64_t to_ns(std::chrono::nanoseconds d) {
    return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

}  // namespace

Metrics::Metrics() : histogram_(new std::atomic<std::uint64_t>[kBuckets]) {
    for (std::size_t i = 0; i < kBuckets; ++i) {
        histogram_[i].store(0, kRelaxed);
    }
}

void Metrics::record_hop(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds budget) noexcept {
    const std::uint64_t t = to_ns(elapsed);
    // Rounds down: 2,999 ns goes to bucket 2, and 70 ms to the last one, 60000.
    histogram_[std::min<std::uint64_t>(t / 1000, kBuckets - 1)].fetch_add(1, kRelaxed);
    total_ns_.fetch_add(t, kRelaxed);
    std::uint64_t longest = max_ns_.load(kRelaxed);
    // A failed exchange reloads longest, so the loop ends once t is stored or another value at
    // least as large is there.
    while (t > longest && !max_ns_.compare_exchange_weak(longest, t, kRelaxed)) {
    }
    hops_.fetch_add(1, kRelaxed);
    if (t > to_ns(budget)) {
        over_budget_.fetch_add(1, kRelaxed);
    }
}

MetricsSnapshot Metrics::snapshot(std::chrono::nanoseconds frame_budget) const {
    std::vector<std::uint64_t> buckets(kBuckets);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        buckets[i] = histogram_[i].load(kRelaxed);
        // Counting the copy rather than reading hops_ makes the percentile ranks fit these very
        // buckets.
        n += buckets[i];
    }

    MetricsSnapshot s;
    s.frames = n;
    s.max_us = max_ns_.load(kRelaxed) / 1000;
    const std::uint64_t total = total_ns_.load(kRelaxed);
    s.mean_us = n == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(n) / 1000.0;

    const auto percentile = [&](double q) -> std::uint64_t {
        // The rank of the wanted hop, rounded up: for 101 hops and q = 0.5 it is ceil(50.5) = 51.
        const auto k =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * q)), 1);
        std::uint64_t running = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            running += buckets[b];
            if (running >= k) {
                // The last bucket has no upper end, so the maximum stands for it. The maximum also
                // caps the result when a hop is already in the histogram but not yet in max_ns_.
                return (b == kBuckets - 1 || b > s.max_us) ? s.max_us : b;
            }
        }
        return s.max_us;
    };
    if (n > 0) {
        s.p50_us = percentile(0.5);
        s.p95_us = percentile(0.95);
        s.p99_us = percentile(0.99);
    }
    s.over_60ms = buckets[kBuckets - 1];

    // Whole seconds and the remainder are converted apart: 1500 ms gives (1 + 0.5) * 1e6 =
    // 1,500,000.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(frame_budget);
    const auto sub_ns = (frame_budget - secs).count();
    s.budget_us = (static_cast<double>(secs.count()) + static_cast<double>(sub_ns) / 1e9) * 1e6;
    s.load = s.budget_us > 0.0 ? s.mean_us / s.budget_us : 0.0;

    s.hops = hops_.load(kRelaxed);
    s.over_budget = over_budget_.load(kRelaxed);
    // Filled by position, so the order must follow the fields of EngineCounters; swapping two of
    // the same type would still compile.
    s.counters = EngineCounters{
        capture_overflow_samples.load(kRelaxed), playback_zero_filled_samples.load(kRelaxed),
        suppressor_errors.load(kRelaxed),        limited_hops.load(kRelaxed),
        recorder_dropped_samples.load(kRelaxed), ducking_hops.load(kRelaxed),
        latency_samples.load(kRelaxed),          last_input_peak.load(kRelaxed),
        last_output_peak.load(kRelaxed),         last_suppressor_state.load(kRelaxed),
    };
    return s;
}

}  // namespace diagnostics
