// Exact-ratio conversion of one frame at a time between the engine's 48 kHz
// hops and the room's rate: a polyphase windowed-sinc filter whose phase is
// carried from frame to frame, so a 480-sample hop always becomes one whole
// room frame and back. Built on a control thread; process() allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace audio_engine::room::resample {

class FrameConv {
public:
    // Fails with "sample rates must not be zero", or when the reduced ratio
    // needs more than 8 phases on either side.
    static std::expected<FrameConv, std::string> create(std::uint32_t from, std::uint32_t to,
                                                        std::size_t frame);

    // Converts one frame; `output` must hold frame * up / down samples.
    void process(std::span<const float> input, std::span<float> output);

    bool pass_through() const { return up_ == 0; }
    std::size_t taps_per_phase() const { return phase_taps_; }
    std::size_t tap_count() const { return taps_.size(); }

private:
    FrameConv() = default;

    std::vector<float> taps_;        // up * P, the windowed-sinc prototype
    std::vector<float> history_;     // the last P - 1 inputs, then the current frame
    std::size_t up_ = 0, down_ = 0;  // up 0: a pass-through
    std::size_t phase_taps_ = 0;     // P
    std::size_t phase_ = 0;          // next output on the up-sampled grid
    std::size_t frame_ = 0;
};

}  // namespace audio_engine::room::resample
