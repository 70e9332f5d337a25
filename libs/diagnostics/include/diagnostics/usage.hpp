// The whole process's CPU and memory use, sampled for the status display.
// The CPU figure is user plus system time of every thread of this process
// (the same accounting top and /proc/PID/stat show) over the interval, as a
// percent of one core; child processes and the web view's own processes are
// not in it. Not thread-safe: the engine keeps its sampler under a lock.
#pragma once
#include <chrono>
#include <cstdint>

namespace diagnostics {

struct UsageSample {
    bool memory_ok = false;
    std::uint64_t resident_bytes = 0;
    bool rusage_ok = false;
    std::uint64_t max_rss = 0;             // peak resident size in bytes
    std::chrono::nanoseconds interval{0};  // since the previous sample
    double cpu_percent = 0.0;              // over the interval; above 100 on several cores
    std::uint64_t cpu_count = 1;           // online processors
};

class ProcessUsage {
public:
    // Primed with the current time and CPU time.
    ProcessUsage();

    // Measures the interval since the previous sample and starts the next.
    UsageSample sample();

private:
    std::chrono::nanoseconds last_time_;  // monotonic; stops while the system sleeps
    std::chrono::nanoseconds last_cpu_;   // user + system
};

}  // namespace diagnostics
