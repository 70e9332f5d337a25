/*
 * Lets a thread sleep until another wakes it, using one atomic word and the Linux futex call. A
 * wake-up sent before the thread parks is remembered, and several of them merge into one.
 * ThreadCell publishes a handle once, so that other threads can find the one to wake.
 */
#include "audio_io/thread_handle.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <ctime>

namespace audio_io {
namespace {

// Parking subtracts 1, taking notified to idle and idle to parked. This works only if a single
// thread parks on a handle.
constexpr std::int32_t kIdle = 0;
constexpr std::int32_t kNotified = 1;
constexpr std::int32_t kParked = -1;

void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected, const timespec* timeout) {
    // The kernel sleeps only if the word still equals expected, so an unpark() just before this
    // call is not lost.
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr,
            0);
}

void futex_wake(std::atomic<std::int32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));

}  // namespace

std::shared_ptr<ThreadHandle> ThreadHandle::current() {
    thread_local std::shared_ptr<ThreadHandle> handle = std::make_shared<ThreadHandle>();
    return handle;
}

void ThreadHandle::unpark() noexcept {
    // The system call is made only if the thread was parked; otherwise the stored notification is
    // enough.
    if (state_.exchange(kNotified, std::memory_order_release) == kParked) {
        futex_wake(state_);
    }
}

void ThreadHandle::park() noexcept {
    // Pending wake-up: consume it (1 → 0) and return.
    if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
    while (true) {
        futex_wait(state_, kParked, nullptr);
        std::int32_t expected = kNotified;
        if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acquire)) return;
        // Spurious wake: still parked, wait again.
    }
}

bool ThreadHandle::park_for(std::chrono::nanoseconds limit) noexcept {
    if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return true;
    // A zero or negative limit does not sleep and merely checks for a notification.
    if (limit.count() > 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
        // Split as timespec requires: 1.5 s becomes 1 second and 500000000 nanoseconds.
        const timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((limit - secs).count())};
        futex_wait(state_, kParked, &timeout);
    }
    // Leave the parked state; a wake-up that came meanwhile is consumed.
    return state_.exchange(kIdle, std::memory_order_acquire) == kNotified;
}

bool ThreadCell::set(std::shared_ptr<ThreadHandle> handle) {
    if (!handle) return false;
    // The first caller with a non-null handle wins; later ones leave the cell untouched.
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    owner_ = std::move(handle);
    // Stored last with release order, so a reader that acquires the pointer sees a fully set up
    // handle.
    ptr_.store(owner_.get(), std::memory_order_release);
    return true;
}

}  // namespace audio_io
