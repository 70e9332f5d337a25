// Bounded helper threads: at most four in flight in the whole process, a
// fifth refused at once; a caller waits at most its limit, and an overrunning
// helper keeps its place in the count until it really ends.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "vlmx/thread_name.hpp"

namespace devices {

// The shared answer when the audio system does not answer in time.
inline constexpr std::string_view BUSY_TEXT = "Audio system is busy, retrying\u2026";

inline constexpr std::uint32_t MAX_BOUNDED_HELPERS = 4;

// Bounded helper threads started and not yet ended, process-wide.
std::atomic<std::uint32_t>& call_counter();

namespace imp {

// Takes a place in the count; false (and no place) when four are taken.
bool acquire_helper_place();

template <typename T>
struct HelperSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool ended = false;
};

}  // namespace imp

// Runs `work` on a new detached thread named `thread_name` and waits at most
// `limit` for its value. Nothing when refused (four in flight), when the
// thread cannot start, when the limit passes, or when the work throws.
template <typename Work>
auto run_counted(std::string_view thread_name, std::chrono::milliseconds limit, Work work)
    -> std::optional<std::invoke_result_t<Work&>> {
    using T = std::invoke_result_t<Work&>;
    if (!imp::acquire_helper_place()) return std::nullopt;
    auto slot = std::make_shared<imp::HelperSlot<T>>();
    try {
        std::thread([slot, name = std::string(thread_name), work = std::move(work)]() mutable {
            vlmx::set_current_thread_name(name);
            std::optional<T> value;
            try {
                value.emplace(work());
            } catch (...) {
            }
            {
                std::lock_guard lock(slot->mutex);
                slot->value = std::move(value);
                slot->ended = true;
            }
            slot->ready.notify_all();
            call_counter().fetch_sub(1);
        }).detach();
    } catch (...) {
        call_counter().fetch_sub(1);
        return std::nullopt;
    }
    std::unique_lock lock(slot->mutex);
    slot->ready.wait_for(lock, limit, [&] { return slot->ended; });
    if (!slot->ended) return std::nullopt;
    return std::move(slot->value);
}

// run_counted for work without a value: true when it finished in time.
bool run_with_timeout(std::string_view thread_name, std::chrono::milliseconds limit,
                      std::function<void()> work);

}  // namespace devices
