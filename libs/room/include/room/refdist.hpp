// Turns each frame of room playback into the message every member receives
// and delays the host's own copy by the reference lead, so the host's speaker
// plays together with the members' speakers behind their jitter buffers.
// Processing thread only; nothing allocates after construction.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "room/wire.hpp"

namespace room::refdist {

class ReferenceDistributor {
public:
    // Capacity max(R / 2, lead) samples; delay round(R × lead_ms / 1000).
    ReferenceDistributor(std::uint32_t sample_rate, std::size_t frame, float lead_ms);

    // The message of this frame (at most 480 samples); `delayed` gets the
    // playback of `delay()` samples ago (the playback itself when the delay is
    // 0, where both slices must be as long).
    wire::PlaybackFrame push(std::span<const float> playback, std::uint8_t floor_state, std::uint8_t mode,
                             std::uint16_t mask, std::span<float> delayed);

    // A new delay, at most the capacity; a change empties the line.
    void set_delay(std::size_t samples);
    std::size_t delay() const { return delay_; }
    std::size_t capacity() const { return line_.size(); }

private:
    std::vector<float> line_;
    std::uint32_t timestamp_step_;
    std::size_t delay_;
    std::size_t index_ = 0;
    std::uint32_t timestamp_ = 0;
    std::uint16_t sequence_ = 0;
};

}  // namespace room::refdist
