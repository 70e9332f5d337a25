// Times single hops inside a benchmark loop and reports their median and p99
// in microseconds, so that the figures are those of hops against the 10 ms
// budget rather than an average over the run.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench_common {

class HopTimes {
public:
    HopTimes() { us_.reserve(1 << 20); }

    // Runs and times one hop; work outside `hop` is not counted. Returns the
    // hop's time in seconds (for benchmarks that report manual times).
    template <class Hop>
    double time(Hop&& hop) {
        const auto start = std::chrono::steady_clock::now();
        hop();
        const auto stop = std::chrono::steady_clock::now();
        const double us = std::chrono::duration<double, std::micro>(stop - start).count();
        if (us_.size() < us_.capacity()) us_.push_back(us);
        return us * 1e-6;
    }

    // Sets the benchmark's median_us and p99_us counters.
    void report(benchmark::State& state) {
        if (us_.empty()) return;
        std::sort(us_.begin(), us_.end());
        state.counters["median_us"] = us_[us_.size() / 2];
        state.counters["p99_us"] = us_[(us_.size() - 1) * 99 / 100];
    }

private:
    std::vector<double> us_;
};

}  // namespace bench_common
