// Tells a microphone whose clock is far off from one that drifts: over
// windows of a few seconds it compares the audio the input delivered (the
// hops it fed plus what the backlog trims cut) with the time that passed.
// Drift correction follows a few hundred ppm; an input a couple of percent
// off can only be trimmed or padded, which the engine then says once, in
// one status warning. Processing thread only; count() runs every pass and
// only adds and compares, the warning is rare.
#pragma once
#include <cstdint>

#include "audio_engine/shared.hpp"
#include "loop_state.hpp"

namespace audio_engine::worker {

class ClockWatch {
public:
    static constexpr std::chrono::seconds kWindow{5};
    // Beyond this share the input's clock is off, not drifting.
    static constexpr double kLimit = 0.02;

    ClockWatch(shared::Shared& shared, std::uint64_t hop) : shared_(shared), hop_(hop) {}

    // At the start and after a reopen or a stall: a new window from `now`.
    void restart(Clock::time_point now) noexcept;
    // Every pass, after the hops: `hops` fed this pass. True on the pass
    // that gives the warning.
    bool count(std::size_t hops, Clock::time_point now);

private:
    void warn_rare(double ratio);

    shared::Shared& shared_;
    std::uint64_t hop_;
    Clock::time_point window_start_{};
    std::uint64_t hops_ = 0;
    std::uint64_t trimmed_at_start_ = 0;
    bool started_ = false;
    bool warned_ = false;
};

}  // namespace audio_engine::worker
