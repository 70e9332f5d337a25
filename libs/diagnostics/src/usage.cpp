/*
 * Measures this process's CPU share and memory through getrusage, sysconf and /proc. Each sample
 * compares the clock and CPU time with the readings kept from the one before, then stores the new
 * ones, so calling it also sets the start of the next interval. A source that cannot be read
 * leaves its figure at a default instead of failing the sample.
 */
#include "diagnostics/usage.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <optional>

namespace diagnostics {
namespace {

using std::chrono::nanoseconds;

nanoseconds monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

nanoseconds timeval_ns(const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// An empty result means the call failed, which callers must tell apart from zero usage.
std::optional<rusage> self_usage() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) {
        return std::nullopt;
    }
    return ru;
}

std::optional<nanoseconds> cpu_time() {
    const auto ru = self_usage();
    if (!ru) {
        return std::nullopt;
    }
    return timeval_ns(ru->ru_utime) + timeval_ns(ru->ru_stime);
}

// The second field of /proc/self/statm: resident pages.
std::optional<std::uint64_t> resident_bytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[256];
    // The text gets no terminator; parsing is bounded by the byte count instead.
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return std::nullopt;
    }
    const char* p = text;
    const char* end = text + got;
    while (p < end && *p != ' ') ++p;  // skip the total size
    while (p < end && *p == ' ') ++p;
    std::uint64_t pages = 0;
    const auto [next, ec] = std::from_chars(p, end, pages);
    const long page_size = sysconf(_SC_PAGESIZE);
    // Missing digits show up as an error code, so a malformed line gives no result rather than
    // zero pages.
    if (ec != std::errc{} || next == p || page_size <= 0) {
        return std::nullopt;
    }
    // With 4096-byte pages, 1,000 pages are 4,096,000 bytes.
    return pages * static_cast<std::uint64_t>(page_size);
}

}  // namespace

ProcessUsage::ProcessUsage() : last_time_(monotonic_now()), last_cpu_(cpu_time().value_or(nanoseconds(0))) {}

UsageSample ProcessUsage::sample() {
    UsageSample s;
    const nanoseconds now = monotonic_now();
    // If the reading fails, the previous one stands in, the difference is zero and the sample
    // shows 0 percent.
    const nanoseconds cpu = cpu_time().value_or(last_cpu_);
    // A clock that has not advanced gives a zero interval, which the division below checks for.
    s.interval = now > last_time_ ? now - last_time_ : nanoseconds(0);
    const nanoseconds cpu_delta = cpu > last_cpu_ ? cpu - last_cpu_ : nanoseconds(0);
    // 150 ms of CPU time within 100 ms of real time gives 150, which takes more than one core.
    s.cpu_percent = s.interval.count() > 0 ? static_cast<double>(cpu_delta.count()) /
                                                 static_cast<double>(s.interval.count()) * 100.0
                                           : 0.0;
    last_time_ = now;
    last_cpu_ = cpu;

    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    s.cpu_count = online > 0 ? static_cast<std::uint64_t>(online) : 1;

    // On failure the flag stays false, which tells a reader that the zero bytes are not a
    // measurement.
    if (const auto resident = resident_bytes()) {
        s.memory_ok = true;
        s.resident_bytes = *resident;
    }
    if (const auto ru = self_usage()) {
        s.rusage_ok = true;
        // Linux reports the peak in KiB.
        s.max_rss = ru->ru_maxrss > 0 ? static_cast<std::uint64_t>(ru->ru_maxrss) * 1024 : 0;
    }
    return s;
}

}  // namespace diagnostics
