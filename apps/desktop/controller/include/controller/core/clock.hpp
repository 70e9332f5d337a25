// The controller's sense of time: a monotonic now and a sleep, behind one
// interface so that tests can run the saver and the stop path on a clock
// they move themselves.
#pragma once
#include <chrono>

namespace controller {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual void sleep_for(duration d) = 0;
    // Sleeps until a moment on this clock: a deadline read once, so that time
    // moving between a caller's now() and the sleep cannot push it later.
    virtual void sleep_until(time_point t) = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override;
    void sleep_until(time_point t) override;
};

}  // namespace controller
