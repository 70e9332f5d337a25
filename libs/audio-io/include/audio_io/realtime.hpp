// Real-time scheduling for the threads that carry audio: the processing
// thread and the device I/O threads of either host. Linux has no time-
// constraint class like the one the hop period would describe, so a thread
// asks for SCHED_FIFO; where that is not allowed (no CAP_SYS_NICE and no
// RLIMIT_RTPRIO) it runs without it and says so.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace audio_io::realtime {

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
    friend std::expected<void, std::string> promote_io_thread(std::string_view);
    bool active_ = false;
    int policy_ = 0;
    int priority_ = 0;
};

std::expected<RealtimeGuard, std::string> promote_current_thread(std::uint64_t hop, std::uint32_t rate);

// The text every audio thread reports when the promotion is refused.
std::string unavailable_text(const std::string& why);

// For a sound server's I/O thread that lives as long as its connection:
// promotes the calling thread for good (nothing restores it), or logs the
// refusal with unavailable_text and answers it. Never from a data callback.
std::expected<void, std::string> promote_io_thread(std::string_view thread);

}  // namespace audio_io::realtime
