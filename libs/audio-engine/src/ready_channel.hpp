// The one-shot channel through which the processing thread reports its
// opened devices (or why it could not open them) to the launcher, which
// waits a bounded time and may stop listening.
#pragma once
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "audio_engine/devices.hpp"
#include "audio_engine/error.hpp"

namespace audio_engine::worker {

using ReadyReport = std::expected<std::shared_ptr<const devices::Ready>, error::EngineError>;

class ReadyChannel {
public:
    // Processing thread: false when the launcher has stopped waiting.
    bool send(ReadyReport report);
    // Processing thread, when it ends without reporting.
    void close_sender();
    // Launcher: the report, or nothing after `timeout` or a closed sender.
    // Afterwards the channel refuses reports.
    std::optional<ReadyReport> receive_for(std::chrono::nanoseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<ReadyReport> report_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

}  // namespace audio_engine::worker
