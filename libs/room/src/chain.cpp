/*
 * Keeps the mean power of the last three raw and reference frames and flags a microphone frame as
 * echo by comparing their levels.
 */
#include "room/chain.hpp"

#include <algorithm>
#include <cmath>

namespace room::chain {
namespace {

float power(std::span<const float> x) {
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    return sum / static_cast<float>(std::max<std::size_t>(x.size(), 1));
}

float level_of_mean(const float (&powers)[3]) {
    return 10.0f * std::log10((powers[0] + powers[1] + powers[2]) / 3.0f + 1e-10f);
}

}  // namespace

MicChain::MicChain(std::size_t frame)
    : denoiser_(std::make_unique<NoDenoiser>()), work_(frame, 0.0f), frame_(frame) {}

// A hundredth of the rate is a 10 ms frame: 480 samples at 48000.
MicChain MicChain::external(const config::RoomConfig& config) { return MicChain(config.sample_rate / 100); }

void MicChain::mark_echo(std::span<const float> raw, std::span<const float> reference,
                         features::Features& features) {
    raw_powers_[echo_index_] = power(raw);
    reference_powers_[echo_index_] = power(reference);
    echo_index_ = (echo_index_ + 1) % 3;
    // With the reference at -40 dB, raw at -30 and level_db at -40, the 10 dB drop exceeds 6 and
    // marks echo.
    features.echo =
        level_of_mean(reference_powers_) > -65.0f && level_of_mean(raw_powers_) - features.level_db > 6.0f;
}

}  // namespace room::chain
