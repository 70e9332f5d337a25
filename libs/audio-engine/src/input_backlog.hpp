// The capture backlog between the microphone callback and the hops: cut at
// once when it passes its limit (a stall, a burst), cut slowly when it never
// drains below about a hop for a while, and the output's fill measurement
// restarted once a disturbance has drained. Processing thread only.
#pragma once
#include <cstdint>

#include "audio_engine/ref_feed.hpp"
#include "audio_engine/shared.hpp"
#include "loop_state.hpp"

namespace audio_engine::worker {

class InputBacklog {
public:
    InputBacklog(LiveDevices& devices, LoopState& loop, shared::Shared& shared, std::uint64_t hop,
                 float max_ms, float keep_ms);

    // The echo reference drops what a trim leaves it ahead of the microphone;
    // none without an echo reference.
    void set_reference(ref_feed::ReferenceFeed* reference) noexcept { reference_ = reference; }
    // After the devices opened or reopened.
    void restart(Clock::time_point now) noexcept;
    // Before each hop: cuts a backlog above the limit down to the keep time.
    void trim_if_over() noexcept;
    // Once per pass: cuts a backlog that stayed above 1.3 hops for 300 ms.
    void slow_trim(Clock::time_point now) noexcept;
    // Once per pass: a drained disturbance restarts the output measurement.
    void drain_disturbance() noexcept;

private:
    void count_trim(std::size_t trimmed) noexcept;

    LiveDevices& devices_;
    LoopState& loop_;
    shared::Shared& shared_;
    std::uint64_t hop_;
    float max_ms_;
    float keep_ms_;
    std::uint64_t limit_ = 0;  // device samples
    Clock::time_point slow_trim_at_;
    ref_feed::ReferenceFeed* reference_ = nullptr;
};

}  // namespace audio_engine::worker
