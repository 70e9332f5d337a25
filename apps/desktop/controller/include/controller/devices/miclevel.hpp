// Decides from the engine's running counters whether the microphone is too
// quiet (speech below -46 dB for 5 s of speech) or too loud (the input keeps
// reaching the top of the range). Owned by the status thread; not shared.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "records/warnings.hpp"

namespace miclevel {

// The engine's counters since it started, and its speech level.
struct Inputs {
    std::uint64_t speech_hops = 0;
    std::uint64_t hot_hops = 0;      // hops whose input peak reached about -1 dBFS
    std::uint64_t hot_episodes = 0;  // hot hops that followed a hop that was not hot
    float speech_level_db = -120.0f;
};

class MicLevelTracker {
public:
    MicLevelTracker() { reset(0.01); }
    explicit MicLevelTracker(double hop_seconds) { reset(hop_seconds); }

    // Forgets everything; the hop duration is kept at 0.0001 s or more.
    void reset(double hop_seconds);
    double hop_seconds() const { return hop_seconds_; }
    api::MicLevel level() const { return level_; }

    // `now` is the time since the caller's fixed origin; only differences count.
    api::MicLevel update(std::chrono::nanoseconds now, const Inputs& inputs);

private:
    struct ClipEntry {
        std::chrono::nanoseconds time;
        std::uint64_t episodes;
        std::uint64_t hot_hops;
    };
    struct Sample {
        std::chrono::nanoseconds time;
        Inputs inputs;
    };

    std::deque<ClipEntry> window_;  // the clip entries of the last 5 s
    std::optional<Sample> last_;
    std::optional<std::chrono::nanoseconds> last_hot_;
    std::optional<std::chrono::nanoseconds> last_speech_;
    double hop_seconds_ = 0.01;
    double quiet_seconds_ = 0.0;  // accumulated seconds of quiet speech
    api::MicLevel level_ = api::MicLevel::None;
};

}  // namespace miclevel
