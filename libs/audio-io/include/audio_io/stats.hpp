// Per-stream counters shared by a device callback, its converter and the
// engine. Every field is an independent atomic: counters grow with relaxed
// additions, other values are relaxed stores, and readers may see values of
// different callbacks.
#pragma once
#include <atomic>
#include <cstdint>

#include "audio_io/pulse/stream_error.hpp"
#include "audio_io/thread_handle.hpp"

namespace audio_io::stats {

struct StreamStats {
    // The thread to wake after a callback; set once by the engine.
    ThreadCell processing_thread;
    // Capture: wake that thread only once the ring holds this many samples
    // (a whole hop), not after every callback; 0 wakes it every time.
    std::atomic<std::uint64_t> wake_at_samples{0};
    std::atomic<std::uint64_t> callbacks{0};
    // Capture: mono samples the full ring could not take. Playback: converted
    // samples the output converter could not write into the full ring.
    std::atomic<std::uint64_t> dropped_samples{0};
    // Playback: mono frames played as silence because the ring ran short.
    std::atomic<std::uint64_t> zero_filled_samples{0};
    std::atomic<std::uint64_t> xruns{0};
    std::atomic<std::uint64_t> errors{0};
    // Capture: samples in the ring after the last push. Playback: available at
    // the start of the last callback (the output converter writes it too).
    std::atomic<std::uint64_t> ring_fill{0};
    std::atomic<std::uint64_t> ring_capacity{0};
    std::atomic<std::uint32_t> last_callback_frames{0};
    std::atomic<std::int32_t> drift_ppb{0};
    // Playback: trims of a fill that stayed far above its target, and the
    // device samples they dropped.
    std::atomic<std::uint64_t> fill_trims{0};
    std::atomic<std::uint64_t> trimmed_samples{0};
    // Set once the device is gone; never cleared.
    std::atomic<bool> device_lost{false};

    // Real-time safe: wakes the stored thread, if any.
    void wake_processing_thread() const noexcept {
        if (ThreadHandle* thread = processing_thread.get()) thread->unpark();
    }
};

// The stream error callback of both directions: counts the error and marks a
// lost device. Real-time safe; logs nothing.
void on_stream_error(StreamStats& stats, const pulse::StreamError& error) noexcept;

}  // namespace audio_io::stats
