// Tells a room whether another application uses this computer's built-in
// microphone: a source that answers the question, and a poller thread
// ("vlmx-rawmic") that asks it once per interval and stores the answer into
// the room's shared busy flag.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace roomctl {

enum class RawMicAnswer : std::uint8_t { Free, Busy, Unknown };

// The argument: whether this application's own engine captures the
// built-in microphone.
using RawMicSource = std::function<RawMicAnswer(bool own_builtin)>;

// Answers busy on every call when `busy`, else free.
RawMicSource simulated_raw_mic_source(bool busy);
// From whether a built-in microphone is running in any process (none:
// unknown); the own engine's capture hides what others do.
RawMicAnswer system_raw_mic_answer(std::optional<bool> running_somewhere, bool own_builtin);
// Asks the sound server on every call.
RawMicSource system_raw_mic_source();

class RawMicPoller {
public:
    static RawMicPoller start(std::shared_ptr<std::atomic<bool>> busy, RawMicSource source, bool own_builtin,
                              std::chrono::milliseconds interval);
    RawMicPoller(RawMicPoller&&) noexcept = default;
    RawMicPoller& operator=(RawMicPoller&&) noexcept;
    // Sets the stop flag and joins the thread.
    ~RawMicPoller();

    bool running() const { return thread_.joinable(); }

private:
    RawMicPoller() = default;
    void stop();

    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

}  // namespace roomctl
