// Turns a multi-channel block into the one 64-sample signal that delay
// estimation uses: the only channel, a downmix, or an adaptively chosen one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echowell_aec3/block.hpp"
#include "echowell_aec3/config.hpp"

namespace echowell_aec3::alignment_mixer {

class AlignmentMixer {
public:
    AlignmentMixer(std::size_t channels, const config::MixingSettings& settings);

    // Writes the mixed band-0 signal of `x` into `y`.
    void produce_output(const block::Block& x, std::span<float, kBlockSize> y);

private:
    enum class Variant : std::uint8_t { Downmix = 0, Adaptive = 1, Fixed = 2 };
    std::size_t select_channel(const block::Block& x);

    std::size_t channels_;
    float one_by_channels_;
    float activity_threshold_;
    bool prefer_first_two_;
    Variant variant_;
    std::vector<float> cumulative_energy_;
    std::array<std::size_t, 2> strong_blocks_{};
    std::size_t selected_ = 0;
    std::size_t block_counter_ = 0;
};

}  // namespace echowell_aec3::alignment_mixer
