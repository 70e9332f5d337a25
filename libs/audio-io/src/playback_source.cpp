/*
 * Fills an output buffer from a ring of mono float samples, converting each one and copying it to
 * every channel. What the ring can't supply becomes silence, and the shared statistics are updated
 * before the processing thread is woken.
 */
#include <algorithm>
#include <limits>

#include "audio_io/playback.hpp"
#include "sample_types.hpp"

namespace audio_io::playback {
namespace {

// Keeps the stack scratch at 1024 bytes however large the buffer is.
constexpr std::size_t kChunkFrames = 256;

}  // namespace

PlaybackSource::PlaybackSource(ring::Consumer consumer, std::shared_ptr<stats::StreamStats> stats,
                               std::uint16_t channels)
    : consumer_(std::move(consumer)),
      stats_(std::move(stats)),
      channels_(std::max<std::uint16_t>(channels, 1)) {}

template <typename T>
void PlaybackSource::fill_interleaved(std::span<T> buffer) noexcept {
    using Conv = sample::Traits<T>;
    stats::StreamStats& st = *stats_;
    // Taken before popping, so it shows the level this callback found.
    st.ring_fill.store(consumer_.available(), std::memory_order_relaxed);

    const std::size_t c = channels_;
    const std::size_t frames = buffer.size() / c;
    float scratch[kChunkFrames];
    std::uint64_t missing = 0;

    for (std::size_t start = 0; start < frames; start += kChunkFrames) {
        const std::size_t n = std::min(kChunkFrames, frames - start);
        const std::size_t got = consumer_.pop(std::span<float>(scratch, n));
        T* out = buffer.data() + start * c;
        for (std::size_t i = 0; i < got; ++i) {
            const T value = Conv::from_float(scratch[i]);
            for (std::size_t ch = 0; ch < c; ++ch) out[i * c + ch] = value;
        }
        // If 200 of 256 samples arrive, 56 frames are silenced and missing grows by 56, whatever
        // the channel count.
        std::fill(out + got * c, out + n * c, Conv::silence);
        missing += n - got;
    }
    // Covers a partial last frame: 7 stereo samples make 3 frames and one silenced leftover.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(frames * c), buffer.end(), Conv::silence);

    if (missing > 0) st.zero_filled_samples.fetch_add(missing, std::memory_order_relaxed);
    st.callbacks.fetch_add(1, std::memory_order_relaxed);
    st.last_callback_frames.store(
        static_cast<std::uint32_t>(std::min<std::size_t>(frames, std::numeric_limits<std::uint32_t>::max())),
        std::memory_order_relaxed);
    st.wake_processing_thread();
}

// The template's body is only here, so each sample type needs its instantiation.
#define VLMX_INSTANTIATE(T) template void PlaybackSource::fill_interleaved<T>(std::span<T>) noexcept;
VLMX_AUDIO_IO_FOR_EACH_SAMPLE_TYPE(VLMX_INSTANTIATE)
#undef VLMX_INSTANTIATE

}  // namespace audio_io::playback
