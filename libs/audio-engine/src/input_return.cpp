/*
 * Polls for a replaced input on a worker thread and hands the found name over through a
 * mutex-guarded optional and an atomic flag. arm resets both and starts the thread once; run
 * sleeps while disarmed or while a name is waiting. Taking the name disarms the watch until the
 * next arm.
 */
#include "input_return.hpp"

#include <vlmx/thread_name.hpp>

#include <utility>

#include <vlmx/log.hpp>

namespace audio_engine::worker {

InputReturnWatch::InputReturnWatch(devices::DeviceOpener& opener, std::chrono::milliseconds period)
    : opener_(opener), period_(period) {}

InputReturnWatch::~InputReturnWatch() {
    thread_.request_stop();
    wake_.notify_all();
}

void InputReturnWatch::arm(bool watch) {
    {
        std::lock_guard lock(mutex_);
        armed_ = watch;
        returned_.reset();
        has_returned_.store(false, std::memory_order_relaxed);
        // Later calls reuse the thread, which picks up the new armed_ value after the notify.
        if (watch && !thread_.joinable())
            thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    }
    wake_.notify_all();
}

std::optional<std::string> InputReturnWatch::take_returned() {
    if (!has_returned_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    has_returned_.store(false, std::memory_order_relaxed);
    armed_ = false;
    return std::exchange(returned_, std::nullopt);
}

void InputReturnWatch::run(std::stop_token stop) {
    vlmx::set_current_thread_name("vlmx-inreturn");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!armed_ || returned_) {
            wake_.wait(lock, stop, [&] { return armed_ && !returned_; });
            continue;
        }
        if (wake_.wait_for(lock, stop, period_, [&] { return !armed_; })) continue;
        // The device listing runs unlocked, so arm and take_returned do not wait for it.
        lock.unlock();
        std::optional<std::string> back;
        try {
            back = opener_.replaced_input_back();
        } catch (const std::exception& e) {
            vlmx::log::debug("audio_engine::worker", "looking for the original input failed: {}", e.what());
        }
        lock.lock();
        // armed_ is checked again because a disarm may have come in while the lock was released.
        if (back && armed_) {
            returned_ = std::move(back);
            has_returned_.store(true, std::memory_order_release);
        }
    }
}

}  // namespace audio_engine::worker
