// Real-time scheduling for the processing thread. Linux has no time-
// constraint class like the one the hop period would describe, so the
// thread asks for SCHED_FIFO; where that is not allowed (no CAP_SYS_NICE and
// no RLIMIT_RTPRIO) the engine runs without it and says so.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace audio_engine::realtime {

// Holds a promotion of the thread that made it; destroying it on that thread
// restores the previous policy and priority.
class RealtimeGuard {
public:
    RealtimeGuard() = default;
    RealtimeGuard(RealtimeGuard&& other) noexcept;
    RealtimeGuard& operator=(RealtimeGuard&& other) noexcept;
    ~RealtimeGuard();

    bool active() const { return active_; }

private:
    friend std::expected<RealtimeGuard, std::string> promote_current_thread(std::uint64_t, std::uint32_t);
    bool active_ = false;
    int policy_ = 0;
    int priority_ = 0;
};

std::expected<RealtimeGuard, std::string> promote_current_thread(std::uint64_t hop, std::uint32_t rate);

}  // namespace audio_engine::realtime
