// One background thread of the setup guide's audio service with its stop
// flag. The thread's body reports once, as soon as its devices are open (or
// could not be opened); the start waits for that report.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace setupaudio {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline bool stop_requested(const StopFlag& flag) { return flag->load(std::memory_order_acquire); }

// "opened" (a value) or the error text; the first call counts, later ones
// are ignored.
using Report = std::function<void(std::expected<void, std::string>)>;
using WorkerBody = std::function<void(StopFlag, Report)>;

class Worker {
public:
    Worker(StopFlag stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept;
    // Raises the flag and leaves the thread running on its own.
    ~Worker();

    // Raises the flag and waits for the thread to end.
    void stop();

private:
    StopFlag stop_;
    std::thread thread_;
};

inline constexpr std::string_view kMicNotOpenText = "The microphone did not open in time.";

// Starts `body` on a thread named `name` and waits at most `limit` for its
// report. An error report ends the thread (joined) and is the answer; no
// report in time, or a thread that ended without one, answers `late_text`
// and leaves the thread on its own with its flag raised.
std::expected<Worker, std::string> start_worker(std::string_view name, WorkerBody body,
                                                std::string_view late_text = kMicNotOpenText,
                                                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace setupaudio
