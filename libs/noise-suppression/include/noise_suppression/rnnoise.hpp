// The recurrent-network denoiser as the pipeline's noise suppressor: 480-sample
// hops at 48 kHz, the output one hop late, with an attenuation floor that mixes
// the dry (equally delayed) input back in. Built on the thread that builds the
// pipeline; process() allocates nothing.
#pragma once
#include <array>
#include <memory>

#include "audio_core/suppressor.hpp"

namespace quietgrain::denoise {
class DenoiseState;
}

namespace noise_suppression::rnnoise {

class RnnoiseSuppressor final : public audio_core::suppressor::NoiseSuppressor {
public:
    static constexpr std::size_t HOP = 480;

    // attenuation_db: how far noise may be pulled down; its sign is ignored,
    // and 100 dB or more (or a non-finite value) means no floor at all.
    explicit RnnoiseSuppressor(float attenuation_db);
    ~RnnoiseSuppressor() override;

    std::string_view name() const override { return "RNNoise"; }
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t hop_size() const override { return HOP; }
    std::size_t delay_samples() const override { return HOP; }
    std::size_t warmup_frames() const override { return 4; }
    void set_attenuation_limit_db(float db) override;
    // input and output may be the same buffer.
    std::expected<void, audio_core::suppressor::SuppressorError> process(std::span<const float> input,
                                                                         std::span<float> output) override;

    // Linear share of the dry input in the output, 0 ..= 1.
    float floor_gain() const { return floor_; }

private:
    std::unique_ptr<quietgrain::denoise::DenoiseState> state_;
    std::array<float, HOP> previous_{};  // the last input hop: the dry signal aligned with the denoised one
    std::array<float, HOP> scaled_{};    // the input in 16-bit scale
    std::array<float, HOP> denoised_{};  // the denoiser's output, 16-bit scale
    float floor_ = 0.0f;
};

}  // namespace noise_suppression::rnnoise
