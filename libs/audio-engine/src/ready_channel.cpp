/*
 * Passes one report between two threads under a mutex, with a flag for each end that has gone.
 */
#include "ready_channel.hpp"

namespace audio_engine::worker {

bool ReadyChannel::send(ReadyReport report) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    report_.emplace(std::move(report));
    cv_.notify_all();
    return true;
}

void ReadyChannel::close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    cv_.notify_all();
}

std::optional<ReadyReport> ReadyChannel::receive_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return report_.has_value() || sender_gone_; });
    // Set under the lock that ended the wait, so a send either came in time and is returned here,
    // or gets false.
    receiver_gone_ = true;
    if (!report_) return std::nullopt;
    std::optional<ReadyReport> out = std::move(report_);
    // A moved-from optional still holds a value, hence the reset.
    report_.reset();
    return out;
}

}  // namespace audio_engine::worker
