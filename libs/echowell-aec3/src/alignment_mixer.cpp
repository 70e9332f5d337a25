/*
 * Reduces a multichannel block to one channel by copying the first, averaging them all or
 * following the strongest. The variant is fixed at construction, and only the adaptive one keeps
 * state between blocks: running energies, counts of strong blocks and the current selection. That
 * selection changes reluctantly, so that the output does not jump between channels of similar
 * level.
 */
#include "echowell_aec3/alignment_mixer.hpp"

#include <algorithm>

namespace echowell_aec3::alignment_mixer {
namespace {
constexpr std::size_t kStrongBlocksForGoodPair = 125;
constexpr std::size_t kEnergyAveragingBlocks = 15000;
}  // namespace

// A single channel forces the fixed variant whatever the settings say, and downmixing takes
// precedence over adaptive selection. The threshold is scaled by the block size to compare with a
// block energy.
AlignmentMixer::AlignmentMixer(std::size_t channels, const config::MixingSettings& s)
    : channels_(channels),
      one_by_channels_(1.0f / static_cast<float>(channels)),
      activity_threshold_(s.activity_threshold * static_cast<float>(kBlockSize)),
      prefer_first_two_(s.prefer_first_two),
      variant_(channels == 1          ? Variant::Fixed
               : s.downmix            ? Variant::Downmix
               : s.adaptive_selection ? Variant::Adaptive
                                      : Variant::Fixed),
      cumulative_energy_(channels, 0.0f) {}

void AlignmentMixer::produce_output(const block::Block& x, std::span<float, kBlockSize> y) {
    switch (variant_) {
        case Variant::Fixed: {
            const auto src = x.view(0, 0);
            std::copy(src.begin(), src.end(), y.begin());
            return;
        }
        case Variant::Downmix: {
            const auto first = x.view(0, 0);
            std::copy(first.begin(), first.end(), y.begin());
            for (std::size_t ch = 1; ch < channels_; ++ch) {
                const auto src = x.view(0, ch);
                for (std::size_t i = 0; i < kBlockSize; ++i) y[i] += src[i];
            }
            for (float& v : y) v *= one_by_channels_;
            return;
        }
        case Variant::Adaptive: {
            const auto src = x.view(0, select_channel(x));
            std::copy(src.begin(), src.end(), y.begin());
            return;
        }
    }
}

std::size_t AlignmentMixer::select_channel(const block::Block& x) {
    // Uses the counts from before this block, so a channel that reaches its 126th strong block now
    // narrows the choice to the first two from the next call on.
    const bool good_pair = prefer_first_two_ && (strong_blocks_[0] > kStrongBlocksForGoodPair ||
                                                 strong_blocks_[1] > kStrongBlocksForGoodPair);
    const std::size_t analysed = good_pair ? 2 : channels_;
    ++block_counter_;
    for (std::size_t ch = 0; ch < analysed; ++ch) {
        float e = 0.0f;
        for (float v : x.view(0, ch)) e += v * v;
        if (ch < 2 && e > activity_threshold_) ++strong_blocks_[ch];
        // The first 15000 blocks are summed. At block 15000 the sum is divided into a mean, which
        // later blocks pull towards their own energy by 0.0004 of the difference.
        if (block_counter_ <= kEnergyAveragingBlocks) {
            cumulative_energy_[ch] += e;
        } else {
            cumulative_energy_[ch] += 0.0004f * (e - cumulative_energy_[ch]);
        }
    }
    if (block_counter_ == kEnergyAveragingBlocks) {
        for (std::size_t ch = 0; ch < analysed; ++ch) cumulative_energy_[ch] *= 1.0f / 15000.0f;
    }
    std::size_t strongest = 0;
    for (std::size_t ch = 1; ch < analysed; ++ch) {
        if (cumulative_energy_[ch] > cumulative_energy_[strongest]) strongest = ch;
    }
    // A selection outside the good pair is dropped at once. Otherwise a rival needs more than
    // twice the energy: against 100, 190 changes nothing and 210 takes over.
    if (good_pair && selected_ > 1) {
        selected_ = strongest;
    } else if (cumulative_energy_[strongest] > 2.0f * cumulative_energy_[selected_]) {
        selected_ = strongest;
    }
    return selected_;
}

}  // namespace echowell_aec3::alignment_mixer
