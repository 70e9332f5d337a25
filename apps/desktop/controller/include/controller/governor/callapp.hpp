// Decides whether a call application that reads the virtual microphone gets
// the cleaned voice: the voice goes to another output (wrongOutput), or to
// our own output but stays silent while the user speaks (silent). Owned by
// the status thread; not shared.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include "records/warnings.hpp"

namespace callapp {

struct Inputs {
    std::uint64_t speech_hops = 0;
    std::uint64_t audible_hops = 0;  // hops whose output peak exceeded about -60 dBFS
    bool reader_active = false;      // an application reads the virtual microphone
    bool master_muted = false;
    bool engine_running = false;
    bool own_device_present = false;  // our own output device is installed
    bool output_is_own = false;       // the engine plays into it
};

class CallAppDetector {
public:
    api::CallAppProblem problem() const { return problem_; }
    // `now` is the time since the caller's fixed origin; only differences count.
    api::CallAppProblem update(std::chrono::nanoseconds now, const Inputs& inputs);

private:
    std::optional<std::chrono::nanoseconds> since_;  // the wrong output was first seen
    std::uint64_t baseline_speech_ = 0;
    std::uint64_t baseline_audible_ = 0;
    bool has_baseline_ = false;
    api::CallAppProblem problem_ = api::CallAppProblem::None;
};

}  // namespace callapp
