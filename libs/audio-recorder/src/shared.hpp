// The state one recording shares between its Recorder, its RecordTap and its
// writer thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace audio_recorder {

struct Shared {
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> written_original{0};
    std::atomic<std::uint64_t> written_processed{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};

    // Keeps the first error; raises `failed` every time.
    void record_error(std::string text) {
        {
            std::lock_guard lock(error_mutex_);
            if (!error_) error_ = std::move(text);
        }
        failed.store(true, std::memory_order_release);
    }
    std::optional<std::string> error() const {
        std::lock_guard lock(error_mutex_);
        return error_;
    }

    // The writer's wait between polls; unpark() ends it early.
    void park_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(park_mutex_);
        park_cv_.wait_for(lock, timeout, [&] { return unparked_; });
        unparked_ = false;
    }
    void unpark() {
        {
            std::lock_guard lock(park_mutex_);
            unparked_ = true;
        }
        park_cv_.notify_one();
    }

private:
    mutable std::mutex error_mutex_;
    std::optional<std::string> error_;
    std::mutex park_mutex_;
    std::condition_variable park_cv_;
    bool unparked_ = false;
};

}  // namespace audio_recorder
