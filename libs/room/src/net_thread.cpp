/*
 * Runs a caller-supplied step function in a loop on its own thread, pausing about half a
 * millisecond between calls. The handle and the thread share a stop flag and a result slot through
 * shared pointers, so the handle can be moved while the loop runs. Raising the flag ends the loop,
 * finish() then fills the slot, and joining makes it readable without a race.
 */
#include <time.h>

#include <exception>
#include <system_error>

#include "room/runtime.hpp"
#include "vlmx/contract.hpp"
#include "vlmx/log.hpp"
#include "vlmx/thread_name.hpp"

namespace room::runtime {
namespace {

constexpr long kStepNanos = 500'000;

void sleep_step() {
    timespec left{0, kStepNanos};
    // A signal cuts nanosleep short and leaves the unslept time in left, so the retry sleeps just
    // the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

NetThread NetThread::spawn(std::chrono::steady_clock::time_point start, Step step, Finish finish) {
    NetThread out;
    out.stop_ = std::make_shared<std::atomic<bool>>(false);
    out.result_ = std::make_shared<link::LinkStats>();
    try {
        out.thread_ = std::thread([start, stop = out.stop_, result = out.result_, step = std::move(step),
                                   finish = std::move(finish)] {
            vlmx::set_current_thread_name("vlmx-room-net");
            try {
                while (!stop->load(std::memory_order_acquire)) {
                    step(micros_since(start));
                    sleep_step();
                }
                *result = finish();
            } catch (const std::exception& e) {
                // A throw from step skips finish(), so stop_and_join() then returns the
                // default-constructed stats.
                vlmx::log::error("room::runtime", "network thread panicked: {}", e.what());
            }
        });
    } catch (const std::system_error&) {
        vlmx::contract_failed("spawn network thread");
    }
    return out;
}

link::LinkStats NetThread::stop_and_join() {
    if (!thread_.joinable()) return result_ ? *result_ : link::LinkStats{};
    request_stop();
    thread_.join();
    return *result_;
}

NetThread::~NetThread() {
    // Destroying a joinable std::thread terminates the process, hence the join here.
    if (thread_.joinable()) stop_and_join();
}

}  // namespace room::runtime
