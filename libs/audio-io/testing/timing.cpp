/*
 * Moves the calling thread to SCHED_FIFO and reads Linux's three load averages, reporting failure
 * through the return value.
 */
#include "audio_io/testing/timing.hpp"

#include <pthread.h>
#include <sched.h>

#include <fstream>

namespace audio_io::testing {

bool run_current_thread_at_realtime_priority() {
    // The engine's processing thread asks for this priority too.
    sched_param param{};
    param.sched_priority = 10;
    // Fails without the right to real-time scheduling; the thread then keeps its old policy.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

}  // namespace audio_io::testing
