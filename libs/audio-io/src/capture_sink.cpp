/*
 * Mixes interleaved device samples down to mono floats inside the audio callback and hands them to
 * a ring, from which another thread reads. The work goes chunk by chunk through a stack buffer, so
 * the callback needs no heap memory of its own. After the samples are in the ring, the shared
 * counters are updated and the processing thread is woken once enough is held.
 */
#include <algorithm>
#include <limits>

#include "audio_io/capture.hpp"
#include "sample_types.hpp"

namespace audio_io::capture {
namespace {

// Bounds the scratch area on the callback's stack whatever the device buffer.
constexpr std::size_t kChunkFrames = 256;

}  // namespace

// The channel count is raised to at least 1 because push_interleaved divides by it.
CaptureSink::CaptureSink(ring::Producer producer, std::shared_ptr<stats::StreamStats> stats,
                         std::uint16_t channels)
    : producer_(std::move(producer)),
      stats_(std::move(stats)),
      channels_(std::max<std::uint16_t>(channels, 1)) {}

// The integer division below ignores a trailing partial frame: 7 samples at 2 channels are 3
// frames, and the last sample is skipped.
template <typename T>
void CaptureSink::push_interleaved(std::span<const T> samples) noexcept {
    using Conv = sample::Traits<T>;
    const std::size_t c = channels_;
    const std::size_t frames = samples.size() / c;
    const float inv = 1.0f / static_cast<float>(c);
    float scratch[kChunkFrames];
    std::uint64_t dropped = 0;

    for (std::size_t start = 0; start < frames; start += kChunkFrames) {
        // The last chunk takes the rest: 600 frames go as 256, 256 and 88.
        const std::size_t n = std::min(kChunkFrames, frames - start);
        const T* in = samples.data() + start * c;
        if (c == 1) {
            for (std::size_t i = 0; i < n; ++i) scratch[i] = Conv::to_float(in[i]);
        } else if (c == 2) {
            for (std::size_t i = 0; i < n; ++i) {
                scratch[i] = (Conv::to_float(in[2 * i]) + Conv::to_float(in[2 * i + 1])) * 0.5f;
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (std::size_t ch = 0; ch < c; ++ch) sum += Conv::to_float(in[i * c + ch]);
                scratch[i] = inv * sum;
            }
        }
        // The ring may accept fewer samples than offered; the shortfall is counted in mono
        // samples, not device samples.
        dropped += n - producer_.push(std::span<const float>(scratch, n));
    }

    stats::StreamStats& st = *stats_;
    if (dropped > 0) st.dropped_samples.fetch_add(dropped, std::memory_order_relaxed);
    st.callbacks.fetch_add(1, std::memory_order_relaxed);
    st.last_callback_frames.store(
        static_cast<std::uint32_t>(std::min<std::size_t>(frames, std::numeric_limits<std::uint32_t>::max())),
        std::memory_order_relaxed);
    const std::size_t held = producer_.available();
    // The fill is read after the pushes, so this callback's own samples count towards the wake-up
    // level.
    if (held >= st.wake_at_samples.load(std::memory_order_relaxed)) st.wake_processing_thread();
    st.ring_fill.store(held, std::memory_order_relaxed);
}

#define VLMX_INSTANTIATE(T) template void CaptureSink::push_interleaved<T>(std::span<const T>) noexcept;
VLMX_AUDIO_IO_FOR_EACH_SAMPLE_TYPE(VLMX_INSTANTIATE)
#undef VLMX_INSTANTIATE

}  // namespace audio_io::capture
