// The optional first stage of the voice chain: delays the microphone by an
// adjustable extra delay (so that the reference leads the echo), runs the
// echo canceller on it with the undelayed reference in 480-sample blocks, and
// fades the canceller in and out against the raw input. Everything is sized
// when it is built; process() allocates nothing.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio_core/pipeline/gain_ramp.hpp"
#include "audio_core/pipeline/types.hpp"
#include "echo_cancellation/canceller.hpp"

namespace audio_core::pipeline {

class EchoStage {
public:
    static constexpr std::size_t kBlock = 480;
    static constexpr std::size_t kMaxDelay = 3840;  // 80 ms
    static constexpr std::size_t kCrossfade = 480;

    // None when the hop is not a whole multiple of 480 or the canceller
    // cannot be built.
    static std::optional<EchoStage> create(const EchoConfig& config, std::size_t hop);

    // True when the stage is idle (not requested and faded out): the caller
    // then uses the raw input. Otherwise the processed hop is in output().
    bool process(std::span<const float> input, std::span<const float> reference);
    std::span<const float> output() const { return buffer_; }

    void set_cancellation(bool on);
    void set_strength(float strength) { canceller_.set_strength(strength); }
    void set_extra_delay_samples(std::size_t samples);

    bool requested() const { return requested_; }
    // Requested, or still fading out: the stage wants a reference.
    bool running() const { return requested_ || !ramp_.fully_off(); }
    float strength() const { return canceller_.strength(); }
    std::size_t extra_delay_samples() const { return current_delay_; }
    std::size_t warmup_blocks() const { return warmup_blocks_; }
    const GainRamp& ramp() const { return ramp_; }
    const echo_cancellation::canceller::EchoCanceller& canceller() const { return canceller_; }
    echo_cancellation::canceller::EchoCanceller& canceller() { return canceller_; }

private:
    EchoStage(echo_cancellation::canceller::EchoCanceller canceller, const EchoConfig& config,
              std::size_t hop);

    echo_cancellation::canceller::EchoCanceller canceller_;
    std::vector<float> ring_;  // kMaxDelay + 1
    std::size_t write_ = 0;
    std::size_t current_delay_ = 0;
    std::size_t previous_delay_ = 0;
    std::size_t crossfade_left_ = 0;
    GainRamp ramp_;
    std::size_t warmup_blocks_ = 0;
    bool requested_ = false;
    bool ran_ = false;
    std::vector<float> buffer_;  // one hop
};

}  // namespace audio_core::pipeline
