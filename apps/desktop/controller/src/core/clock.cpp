/*
 * Sleeps the calling thread in real time; nonpositive durations and past deadlines return at once.
 */
#include "controller/core/clock.hpp"

#include <thread>

namespace controller {

void SystemClock::sleep_for(duration d) {
    if (d > duration::zero()) std::this_thread::sleep_for(d);
}

void SystemClock::sleep_until(time_point t) { std::this_thread::sleep_until(t); }

}  // namespace controller
