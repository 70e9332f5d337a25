// The recurrent-network noise suppressor for 48 kHz mono speech: one 10 ms
// frame in, one frame out (one frame late), plus the probability that the
// frame holds voice. Built off the processing thread; process_frame()
// allocates nothing, takes no lock and may run on a real-time thread.
#pragma once
#include <cstddef>
#include <memory>
#include <span>

namespace quietgrain {

inline constexpr std::size_t FRAME_SIZE = 480;  // 10 ms at 48 kHz

namespace features {
class DenoiseFeatures;
}
namespace rnn {
struct RnnModel;
class RnnState;
}  // namespace rnn

}  // namespace quietgrain

namespace quietgrain::denoise {

using quietgrain::FRAME_SIZE;

class DenoiseState {
public:
    // With the built-in network.
    DenoiseState();
    explicit DenoiseState(const rnn::RnnModel& model);
    ~DenoiseState();
    DenoiseState(DenoiseState&&) noexcept;
    DenoiseState& operator=(DenoiseState&&) noexcept;
    static std::unique_ptr<DenoiseState> create() { return std::make_unique<DenoiseState>(); }

    // input: exactly FRAME_SIZE samples in 16-bit scale; output: at least
    // FRAME_SIZE, of which the first FRAME_SIZE are written (same scale, one
    // frame behind the input). Returns the voice probability, 0 ..= 1, and
    // exactly 0 for a silent frame.
    float process_frame(std::span<float> output, std::span<const float> input);

    // The library's internal state, for its own tests (their types are
    // declared in the library's private headers).
    const features::DenoiseFeatures& features() const;
    const rnn::RnnState& network() const;

private:
    struct Impl;                  // the network, the feature state and the last band gains
    std::unique_ptr<Impl> impl_;  // allocated once, at construction
};

}  // namespace quietgrain::denoise
