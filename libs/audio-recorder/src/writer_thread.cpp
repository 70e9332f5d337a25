/*
 * Runs the consumer side of a recording: it moves samples from each track's ring to its WAV writer
 * until the stop flag is seen. Errors go to Shared, where the first one is kept and `failed` makes
 * later rounds discard samples instead of writing them.
 */
#include "writer_thread.hpp"

#include <array>
#include <chrono>
#include <span>

#include <fmt/format.h>

namespace audio_recorder {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kHeaderRefresh = std::chrono::seconds(1);
constexpr std::size_t kChunk = 4096;

// Moves everything queued on the track into its file (or past it, once the
// recording has failed).
void drain(Shared& shared, Track& track, std::span<float> chunk) {
    // Taken once, so a producer that keeps pushing cannot hold the writer on this track.
    std::size_t available = track.ring->available();
    while (available > 0) {
        const std::size_t n = track.ring->peek(chunk.first(std::min(available, chunk.size())));
        if (!shared.failed.load(std::memory_order_acquire)) {
            // Counted by difference, because a write that fails may have accepted part of the
            // chunk.
            const std::uint64_t before = track.writer.samples();
            auto ok = track.writer.write_samples(chunk.first(n));
            track.written->fetch_add(track.writer.samples() - before, std::memory_order_relaxed);
            if (!ok) shared.record_error(fmt::format("write error: {}", ok.error()));
        }
        // Done after a failure too, so the ring still empties.
        track.ring->discard(n);
        available -= n;
    }
}

}  // namespace

void writer_main(std::shared_ptr<Shared> shared, WriterTracks tracks) {
    std::array<float, kChunk> chunk{};
    auto last_refresh = Clock::now();
    for (;;) {
        // Read before the drain, so samples queued before the stop was raised are still written in
        // this last round. Read after it, the flag could end the loop with samples left in the
        // ring.
        const bool stopping = shared->stop.load(std::memory_order_acquire);
        for (auto* track : {&tracks.original, &tracks.processed}) {
            if (*track) drain(*shared, **track, chunk);
        }
        if (stopping) {
            // Each track is finalised even if the recording or the other track has failed.
            for (auto* track : {&tracks.original, &tracks.processed}) {
                if (!*track) continue;
                if (auto ok = (*track)->writer.finalise(); !ok) {
                    shared->record_error(fmt::format("finalise error: {}", ok.error()));
                }
            }
            return;
        }
        const auto now = Clock::now();
        if (now - last_refresh >= kHeaderRefresh) {
            last_refresh = now;
            for (auto* track : {&tracks.original, &tracks.processed}) {
                // Checked again for each track, so a failed refresh of the first also skips the
                // second.
                if (!*track || shared->failed.load(std::memory_order_acquire)) continue;
                if (auto ok = (*track)->writer.refresh_header(); !ok) {
                    shared->record_error(fmt::format("header update error: {}", ok.error()));
                }
            }
        }
        shared->park_for(kPoll);
    }
}

}  // namespace audio_recorder
