// Whether some application reads the virtual microphone, as the governor asks
// it: a reader source answers polls and pings a callback when the answer may
// have changed. Every source is safe to call from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace readers {

enum class ReaderPoll : std::uint8_t {
    Reading = 0,  // some application records from the virtual microphone
    Idle = 1,     // nothing records from it
    Unknown = 2,  // the device or the sound server could not be asked
};

// Shared by the source and whoever installed it; it must not call back into
// the source.
using WatchCallback = std::function<void()>;

class ReaderSource {
public:
    virtual ~ReaderSource() = default;
    // Replaces any earlier callback and starts delivering change pings to it.
    virtual void watch(std::shared_ptr<const WatchCallback> callback) = 0;
    virtual ReaderPoll poll() = 0;
    // Whether this source can tell readers apart at all.
    virtual bool can_detect() const = 0;
};

// Stands in when the devices are simulated: nothing can be detected, and the
// callback is never called.
class NoDetection final : public ReaderSource {
public:
    void watch(std::shared_ptr<const WatchCallback>) override {}
    ReaderPoll poll() override { return ReaderPoll::Unknown; }
    bool can_detect() const override { return false; }
};

}  // namespace readers
