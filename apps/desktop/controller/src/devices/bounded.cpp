/*
 * Limits how many helpers may run at once with one process-wide count, and runs work under a time
 * limit.
 */
#include "controller/devices/bounded.hpp"

namespace devices {

std::atomic<std::uint32_t>& call_counter() {
    static std::atomic<std::uint32_t> counter{0};
    return counter;
}

namespace imp {

bool acquire_helper_place() {
    // fetch_add answers the count before the increment, so a limit of 2 admits the callers that
    // see 0 and 1; a refused caller takes its increment back.
    if (call_counter().fetch_add(1) >= MAX_BOUNDED_HELPERS) {
        call_counter().fetch_sub(1);
        return false;
    }
    return true;
}

}  // namespace imp

bool run_with_timeout(std::string_view thread_name, std::chrono::milliseconds limit,
                      std::function<void()> work) {
    return run_counted(thread_name, limit,
                       [work = std::move(work)] {
                           work();
                           return true;
                       })
        .has_value();
}

}  // namespace devices
