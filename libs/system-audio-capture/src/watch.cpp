/*
 * Sleeps in short slices, so that a stop request is noticed after about one step.
 */
#include "watch.hpp"

#include <algorithm>
#include <thread>

namespace system_audio_capture::watch {

bool nap(std::chrono::nanoseconds duration, const std::atomic<bool>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // Capping the slice at the time left avoids a full step past the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kWatchStep));
    }
    return false;
}

}  // namespace system_audio_capture::watch
