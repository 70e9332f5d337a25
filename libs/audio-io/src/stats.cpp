/*
 * Sorts stream errors into counters: an xrun counts only as an xrun, the other kinds count as
 * errors, and a lost device also raises a flag that is not cleared here.
 */
#include "audio_io/stats.hpp"

namespace audio_io::stats {

void on_stream_error(StreamStats& stats, const pulse::StreamError& error) noexcept {
    switch (error.kind) {
        case pulse::StreamErrorKind::DeviceNotAvailable:
            stats.errors.fetch_add(1, std::memory_order_relaxed);
            // Relaxed order means a reader may see the flag before the matching count.
            stats.device_lost.store(true, std::memory_order_relaxed);
            break;
        case pulse::StreamErrorKind::BufferXrun:
            stats.xruns.fetch_add(1, std::memory_order_relaxed);
            break;
        case pulse::StreamErrorKind::Other:
            stats.errors.fetch_add(1, std::memory_order_relaxed);
            break;
    }
}

}  // namespace audio_io::stats
