// The processing thread's start record and body, and the one-shot channel
// through which it reports its opened devices to the launcher. Everything
// the thread touches is owned by it or shared with it, so a thread that the
// launcher or shutdown let go after a time-out never uses freed memory.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "audio_core/pipeline.hpp"
#include "audio_engine/devices.hpp"
#include "audio_engine/error.hpp"
#include "audio_engine/message.hpp"
#include "audio_engine/shared.hpp"
#include "audio_io/thread_handle.hpp"
#include "diagnostics/metrics.hpp"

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

struct WorkerStart {
    audio_core::pipeline::Pipeline pipeline;
    std::unique_ptr<devices::DeviceOpener> opener;
    std::shared_ptr<message::MessageRing> messages;
    std::shared_ptr<message::AckRing> acks;
    std::shared_ptr<shared::Shared> shared;
    std::shared_ptr<diagnostics::Metrics> metrics;
    std::shared_ptr<ReadyChannel> ready;
    std::shared_ptr<audio_io::ThreadCell> thread;  // the processing thread's handle, for waking it
    std::shared_ptr<std::atomic<bool>> panicked;
    std::uint64_t hop = 0;
    std::uint64_t pipeline_latency = 0;
    bool realtime = true;
    std::uint64_t warmup_hops = 0;
    float input_backlog_max_ms = 100.0f;
    float input_backlog_keep_ms = 20.0f;
    std::chrono::nanoseconds recovery_timeout{};
    std::chrono::nanoseconds recovery_interval{};
    std::uint32_t fallback_after_attempts = 3;
    bool input_fallback = true;
    bool output_fallback = false;
    float echo_lead_ms = 10.0f;
};

// The thread body; catches everything and sets the done flag last.
void run_thread(WorkerStart start) noexcept;

}  // namespace audio_engine::worker
