// CPU time (user + system) used so far, for benchmarks that report a share
// of a core over a span rather than a time per call.
#pragma once
#include <sys/resource.h>

namespace bench_common {

// RUSAGE_SELF for this process, RUSAGE_CHILDREN for the children it has
// waited for; in seconds.
inline double cpu_seconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace bench_common
