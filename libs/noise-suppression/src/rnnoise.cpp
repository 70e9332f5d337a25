#include "noise_suppression/rnnoise.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quietgrain/denoise.hpp"

namespace noise_suppression::rnnoise {

namespace {

constexpr float SCALE = 32768.0f;

float floor_from_limit(float attenuation_db) {
    const float a = std::fabs(attenuation_db);
    if (!std::isfinite(a) || a >= 100.0f) return 0.0f;
    return std::pow(10.0f, -a / 20.0f);
}

}  // namespace

RnnoiseSuppressor::RnnoiseSuppressor(float attenuation_db)
    : state_(quietgrain::denoise::DenoiseState::create()), floor_(floor_from_limit(attenuation_db)) {}

RnnoiseSuppressor::~RnnoiseSuppressor() = default;

void RnnoiseSuppressor::set_attenuation_limit_db(float db) { floor_ = floor_from_limit(db); }

std::expected<void, audio_core::suppressor::SuppressorError> RnnoiseSuppressor::process(
    std::span<const float> input, std::span<float> output) {
    if (input.size() != HOP || output.size() != HOP) {
        return std::unexpected(audio_core::suppressor::SuppressorError(fmt::format(
            "RNNoise needs frames of {} samples, got {} in / {} out", HOP, input.size(), output.size())));
    }
    // One NaN or infinity would stay in the denoiser's filter and network
    // memories for good; the input may hold them (the stages before pass them
    // through), so they enter as silence.
    for (std::size_t i = 0; i < HOP; ++i) scaled_[i] = std::isfinite(input[i]) ? input[i] * SCALE : 0.0f;
    state_->process_frame(denoised_, scaled_);
    if (floor_ > 0.0f) {
        for (std::size_t i = 0; i < HOP; ++i) {
            output[i] = denoised_[i] / SCALE * (1.0f - floor_) + previous_[i] * floor_;
        }
    } else {
        for (std::size_t i = 0; i < HOP; ++i) output[i] = denoised_[i] / SCALE;
    }
    // Scaling by a power of two is exact, so this is the (cleaned) input
    // itself, and it is still there when output overwrote input.
    for (std::size_t i = 0; i < HOP; ++i) previous_[i] = scaled_[i] / SCALE;
    return {};
}

}  // namespace noise_suppression::rnnoise
