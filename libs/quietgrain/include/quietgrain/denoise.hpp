// The recurrent-network noise suppressor for 48 kHz mono speech: one 10 ms
// frame in, one frame out (one frame late), plus the probability that the
// frame holds voice. Built off the processing thread; process_frame()
// allocates nothing, takes no lock and may run on a real-time thread.
#pragma once
#include <array>
#include <memory>
#include <span>

#include "quietgrain/common.hpp"
#include "quietgrain/features.hpp"
#include "quietgrain/rnn.hpp"

namespace quietgrain::denoise {

using quietgrain::FRAME_SIZE;

class DenoiseState {
public:
    // With the built-in network.
    DenoiseState();
    explicit DenoiseState(const rnn::RnnModel& model);
    static std::unique_ptr<DenoiseState> create() { return std::make_unique<DenoiseState>(); }

    // input: exactly FRAME_SIZE samples in 16-bit scale; output: at least
    // FRAME_SIZE, of which the first FRAME_SIZE are written (same scale, one
    // frame behind the input). Returns the voice probability, 0 ..= 1, and
    // exactly 0 for a silent frame.
    float process_frame(std::span<float> output, std::span<const float> input);

    const features::DenoiseFeatures& features() const { return features_; }
    const rnn::RnnState& network() const { return rnn_; }

private:
    rnn::RnnState rnn_;
    features::DenoiseFeatures features_;
    BandValues last_gain_{};  // persistent: band gains of the last non-silent frame
};

}  // namespace quietgrain::denoise
