// Synchronous FFT-based rate conversion of a decoded clip: each block of
// input is filtered and re-sampled in the frequency domain (a transform at
// the input rate, one at the output rate) and the blocks are overlap-added.
// The filter is zero-phase, so the output has no delay to remove. A whole
// clip converts at once, or piece by piece as it is decoded.
#pragma once
#include <complex>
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
    friend class ResampleStream;
    struct Plans;
    FftResampler(std::uint32_t in_rate, std::uint32_t out_rate, std::size_t block_in, std::size_t block_out);

    std::uint32_t in_rate_;
    std::uint32_t out_rate_;
    std::size_t block_in_;
    std::size_t block_out_;
    std::shared_ptr<const Plans> plans_;
};

// The same conversion fed a piece at a time: the output equals convert()'s
// over the whole input, and memory holds about two blocks, not the clip.
class ResampleStream {
public:
    explicit ResampleStream(FftResampler resampler);

    // Appends to `out` the output samples that later input can no longer change.
    void push(std::span<const float> input, std::vector<float>& out);
    // Ends the input and appends the rest: ceil(n * out_rate / in_rate) samples
    // in all for n input samples.
    void finish(std::vector<float>& out);

private:
    void run_block(std::span<const float> input);
    void emit_until(std::uint64_t end, std::vector<float>& out);

    FftResampler r_;
    std::vector<float> pending_;  // input of the block being gathered
    std::uint64_t consumed_ = 0;  // input samples taken
    std::uint64_t blocks_ = 0;
    std::uint64_t emitted_ = 0;  // output samples handed out
    std::vector<float> sums_;    // overlap-added output from `emitted_` on
    std::vector<float> frame_, result_;
    std::vector<std::complex<float>> spectrum_, resized_;
};

}  // namespace sound_library::resample
