// Synchronous FFT-based rate conversion of a whole decoded clip: each block
// of input is filtered and re-sampled in the frequency domain (a transform at
// the input rate, one at the output rate) and the blocks are overlap-added.
// The filter is zero-phase, so the output has no delay to remove.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sound_library::resample {

class FftResampler {
public:
    // Fails with a reason when the rates are not positive or their ratio
    // would need impractically awkward transform lengths.
    static std::expected<FftResampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate);

    // ceil(n * out_rate / in_rate) samples, the first aligned with the first input.
    std::vector<float> convert(std::span<const float> input) const;

    // Frames per block at the input and the output rate (their ratio is the rates').
    std::size_t block_in() const { return block_in_; }
    std::size_t block_out() const { return block_out_; }

private:
    struct Plans;
    FftResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t block_in, std::size_t block_out);

    std::uint32_t in_rate_;
    std::uint32_t out_rate_;
    std::size_t block_in_;
    std::size_t block_out_;
    std::shared_ptr<const Plans> plans_;
};

}  // namespace sound_library::resample
