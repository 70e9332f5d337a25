// The processing thread's start record and body. Everything the thread
// touches is owned by it or shared with it, so a thread that the launcher or
// shutdown let go after a time-out never uses freed memory.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include "audio_engine/room/dsp.hpp"

#include "audio_core/pipeline.hpp"
#include "audio_engine/devices.hpp"
#include "audio_engine/ref_helper.hpp"
#include "audio_engine/shared.hpp"
#include "audio_io/thread_handle.hpp"
#include "diagnostics/metrics.hpp"
#include "message.hpp"
#include "ready_channel.hpp"

namespace audio_engine::worker {

// Built with designated initialisers, so that no two fields can swap.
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
    // The echo reference's hand-over from its helper; none without an echo stage.
    std::shared_ptr<ref_helper::ConverterRing> ref_to_worker{};
    std::shared_ptr<ref_helper::ConverterRing> ref_from_worker{};
    std::shared_ptr<ref_helper::HelperFlags> ref_flags{};
    std::unique_ptr<room::dsp::RoomDsp> room{};  // the room's processing, when the engine runs one
};

// The thread body; catches everything and sets the done flag last.
void run_thread(WorkerStart start) noexcept;

}  // namespace audio_engine::worker
