// One clip load in a child process of its own, so that a crash, a hang or a
// runaway allocation is seen and measured instead of ending the run.
#pragma once
#include <cstdint>
#include <string>

namespace clip_fuzz {

struct Outcome {
    enum class End { Loaded, Refused, Crashed, Hung } end = End::Crashed;
    std::string detail;  // the refusal text, or how the child ended
    std::uint64_t samples = 0;
    std::uint64_t max_rss_kb = 0;
    double seconds = 0;
};

// Loads `path` as a background clip in a child that is killed after
// `timeout_seconds`.
Outcome load_in_child(const std::string& path, unsigned timeout_seconds);

}  // namespace clip_fuzz
