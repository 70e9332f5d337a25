// The per-microphone chain of every room computer: the microphone's feature
// extractor and the mark on frames that are mostly echo of the room playback.
// Echo cancellation and noise removal happen in the voice pipeline before it,
// so the chains the room builds carry neither a canceller nor a denoiser.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "echo_cancellation/canceller.hpp"
#include "room/config.hpp"
#include "room/features.hpp"

namespace room::chain {

// A noise remover a chain may own; processes one frame in place.
class Denoiser {
public:
    virtual ~Denoiser() = default;
    virtual void process(std::span<float> frame) = 0;
    virtual std::uint64_t latency_samples() const { return 0; }
};

// Leaves every frame as it is.
class NoDenoiser final : public Denoiser {
public:
    void process(std::span<float>) override {}
};

class MicChain {
public:
    // The chain of a microphone already cleaned by the voice pipeline.
    static MicChain external(const config::RoomConfig& config);

    // Marks `features` (those of the processed microphone) as echo when the
    // room is playing (reference above -65 dB over the last three frames) and
    // the pipeline took more than 6 dB off the raw microphone.
    void mark_echo(std::span<const float> raw, std::span<const float> reference,
                   features::Features& features);

    features::FeatureExtractor& extractor() { return extractor_; }
    // ERLE of the chain's own canceller; 0 without one.
    float erle_db() const { return canceller_ ? canceller_->stats().erle_db : 0.0f; }

private:
    explicit MicChain(std::size_t frame);

    std::optional<echo_cancellation::canceller::EchoCanceller> canceller_;
    std::unique_ptr<Denoiser> denoiser_;
    std::vector<float> work_;  // F
    features::FeatureExtractor extractor_;
    float raw_powers_[3] = {};
    float reference_powers_[3] = {};
    std::size_t echo_index_ = 0;
    std::size_t frame_;
};

}  // namespace room::chain
