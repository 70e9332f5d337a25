// A parkable thread handle: the processing thread parks on it between hops
// and the device callbacks wake it. A wake-up while the thread is not parked
// is remembered, so the next park returns at once (no lost wake-ups).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace audio_io {

class ThreadHandle {
public:
    // The calling thread's handle, made on first use and kept for the
    // thread's lifetime (and as long as anyone holds it).
    static std::shared_ptr<ThreadHandle> current();

    // Any thread, including real-time callbacks: never blocks, allocates
    // nothing; makes a system call only when the thread is actually parked.
    void unpark() noexcept;

    // Only the thread the handle belongs to: waits until woken (or returns at
    // once when a wake-up is pending). park_for also returns after `limit`;
    // it answers whether a wake-up was consumed. Spurious returns are possible.
    void park() noexcept;
    bool park_for(std::chrono::nanoseconds limit) noexcept;

private:
    // 0 = idle, 1 = wake-up pending, -1 = parked.
    std::atomic<std::int32_t> state_{0};
};

// A cell that keeps the first thread handle stored in it.
class ThreadCell {
public:
    // Stores `handle` unless one is already stored; answers whether it did.
    // Control threads only.
    bool set(std::shared_ptr<ThreadHandle> handle);
    // Real-time safe: one acquire load.
    ThreadHandle* get() const noexcept { return ptr_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> claimed_{false};
    std::shared_ptr<ThreadHandle> owner_;  // written once, by the claimer, before ptr_
    std::atomic<ThreadHandle*> ptr_{nullptr};
};

}  // namespace audio_io
