// The pace of the "system-audio-capture" thread, whichever interface it
// records through: how long it waits after a failure, how often it looks
// whether a running capture must be rebuilt, and a sleep that ends early
// when the capture is stopped.
#pragma once
#include <atomic>
#include <chrono>

namespace system_audio_capture::watch {

using namespace std::chrono_literals;

inline constexpr auto kFailurePause = 2s;
inline constexpr auto kWatchStep = 100ms;
inline constexpr auto kCheckEvery = 250ms;

// Sleeps for `duration` in steps of kWatchStep; false when stopped.
bool nap(std::chrono::nanoseconds duration, const std::atomic<bool>& stop);

}  // namespace system_audio_capture::watch
