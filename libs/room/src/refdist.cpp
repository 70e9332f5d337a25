/*
 * Turns each playback frame into a numbered, timestamped PCM packet and also hands back the same
 * audio delayed by a set number of samples. The delay is a ring over the first delay_ cells of
 * line_: each cell is read, then overwritten with the new sample, so a value reappears delay_
 * samples later.
 */
#include "room/refdist.hpp"

#include <algorithm>
#include <cmath>

#include "room/pcm16.hpp"

namespace room::refdist {
namespace {

std::size_t samples_of(std::uint32_t rate, double ms) {
    // For 20 ms at 48 kHz this gives 960; a negative time counts as 0.
    return static_cast<std::size_t>(std::llround(static_cast<double>(rate) * std::max(ms, 0.0) / 1000.0));
}

}  // namespace

// line_ holds at least 500 ms, which is the room set_delay() has for raising the delay later
// without allocating.
ReferenceDistributor::ReferenceDistributor(std::uint32_t sample_rate, std::size_t frame, float lead_ms)
    : line_(std::max(samples_of(sample_rate, 500.0), samples_of(sample_rate, lead_ms)), 0.0f),
      timestamp_step_(static_cast<std::uint32_t>(frame)),
      delay_(samples_of(sample_rate, lead_ms)) {}

wire::PlaybackFrame ReferenceDistributor::push(std::span<const float> playback, std::uint8_t floor_state,
                                               std::uint8_t mode, std::uint16_t mask,
                                               std::span<float> delayed) {
    wire::PlaybackFrame frame;
    frame.sequence = sequence_;
    frame.timestamp = timestamp_;
    frame.floor = floor_state;
    frame.mode = mode == 2 ? wire::RoomMode::SpeakerTiles : wire::RoomMode::SingleAudio;
    frame.node_mask = mask;
    pcm16::encode(playback, frame.pcm);
    ++sequence_;
    timestamp_ += timestamp_step_;

    const std::size_t n = std::min(playback.size(), delayed.size());
    if (delay_ == 0) {
        std::copy_n(playback.begin(), n, delayed.begin());
        return frame;
    }
    for (std::size_t i = 0; i < n; ++i) {
        delayed[i] = line_[index_];
        line_[index_] = playback[i];
        if (++index_ == delay_) index_ = 0;
    }
    return frame;
}

void ReferenceDistributor::set_delay(std::size_t samples) {
    samples = std::min(samples, line_.size());
    if (samples == delay_) return;
    delay_ = samples;
    // Restarting from silence matters, because the old samples are laid out for the former ring
    // length.
    index_ = 0;
    std::fill(line_.begin(), line_.end(), 0.0f);
}

}  // namespace room::refdist
