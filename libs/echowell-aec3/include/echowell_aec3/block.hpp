// One 64-sample block of audio in 16-bit scale: bands x channels x 64.
#pragma once
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"

namespace echowell_aec3::block {

class Block {
public:
    // The shape is fixed here and the storage is one zeroed or `value`-filled run; 3 bands of 2
    // channels take 384 floats.
    Block(std::size_t bands, std::size_t channels, float value = 0.0f)
        : bands_(bands), channels_(channels), data_(bands * channels * kBlockSize, value) {}

    std::size_t bands() const { return bands_; }
    std::size_t channels() const { return channels_; }

    std::span<float, kBlockSize> view(std::size_t band, std::size_t channel) {
        // Channels of one band lie next to each other: with 2 channels, band 1, channel 1 starts
        // at (1 * 2 + 1) * 64 = 192. Indices are not checked, and the span borrows the block's
        // storage, so it must not outlive the block.
        return std::span<float, kBlockSize>(data_.data() + (band * channels_ + channel) * kBlockSize,
                                            kBlockSize);
    }
    std::span<const float, kBlockSize> view(std::size_t band, std::size_t channel) const {
        return std::span<const float, kBlockSize>(data_.data() + (band * channels_ + channel) * kBlockSize,
                                                  kBlockSize);
    }
    std::span<float> all() { return data_; }
    std::span<const float> all() const { return data_; }

    // Copies the samples of an equally shaped block; allocates nothing.
    void assign(const Block& other) {
        // Equal shape is the caller's duty: the copy never resizes the destination, and this check
        // disappears when NDEBUG is defined.
        assert(other.data_.size() == data_.size());
        std::copy(other.data_.begin(), other.data_.end(), data_.begin());
    }

private:
    std::size_t bands_;
    std::size_t channels_;
    std::vector<float> data_;
};

}  // namespace echowell_aec3::block
