// Watches for the input that a fallback replaced: while armed, a thread of
// its own asks the opener every period whether that device is listed again,
// so that the processing thread never waits on a device listing and only
// reads a flag. The thread starts at the first arming and sleeps without
// wake-ups while disarmed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "audio_engine/devices.hpp"

namespace audio_engine::worker {

class InputReturnWatch {
public:
    InputReturnWatch(devices::DeviceOpener& opener, std::chrono::milliseconds period);
    ~InputReturnWatch();
    InputReturnWatch(const InputReturnWatch&) = delete;
    InputReturnWatch& operator=(const InputReturnWatch&) = delete;

    // Processing thread, after each (re)open: watch while the input is a fallback.
    void arm(bool watch);
    // Processing thread, every pass: the returned device's name, once, after
    // it came back. Reads one atomic flag until then.
    std::optional<std::string> take_returned();

private:
    void run(std::stop_token stop);

    devices::DeviceOpener& opener_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool armed_ = false;
    std::optional<std::string> returned_;
    std::atomic<bool> has_returned_{false};
    std::jthread thread_;
};

}  // namespace audio_engine::worker
