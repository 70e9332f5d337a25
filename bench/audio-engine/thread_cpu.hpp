// CPU time and context switches of every thread of a process, read from
// /proc, for the soak run's per-thread report: take one sample at the start
// and one at the end, and compare them.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace soak {

struct ThreadTicks {
    std::string name;
    std::uint64_t ticks = 0;     // user + system, in clock ticks
    std::uint64_t switches = 0;  // voluntary + involuntary context switches
};

// The thread's context switches from its status file; 0 when unreadable.
inline std::uint64_t context_switches(const std::filesystem::path& task) {
    std::ifstream in(task / "status");
    std::uint64_t total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("ctxt_switches:") == std::string::npos) continue;
        std::istringstream value(line.substr(line.find(':') + 1));
        std::uint64_t n = 0;
        if (value >> n) total += n;
    }
    return total;
}

// Thread id -> name and CPU ticks; empty when the process is gone.
inline std::map<pid_t, ThreadTicks> sample_threads(pid_t pid) {
    std::map<pid_t, ThreadTicks> out;
    std::error_code ec;
    const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The name stands in parentheses and may hold spaces; the fields
        // after it are space-separated: state is field 3, utime 14, stime 15.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        out[tid] = ThreadTicks{line.substr(open + 1, close - open - 1), utime + stime,
                               context_switches(entry.path())};
    }
    return out;
}

inline std::uint64_t process_ticks(pid_t pid) {
    std::uint64_t total = 0;
    for (const auto& [tid, t] : sample_threads(pid)) total += t.ticks;
    return total;
}

// Percent of one core used between two samples `seconds` apart.
inline double percent_of_core(std::uint64_t ticks, double seconds) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return seconds > 0.0 ? 100.0 * static_cast<double>(ticks) / hz / seconds : 0.0;
}

}  // namespace soak
