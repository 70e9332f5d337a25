// Average of a spectrum over the current and the last m - 1 blocks.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace echowell_aec3::moving_average {

class MovingAverage {
public:
    MovingAverage(std::size_t elements, std::size_t blocks);

    // Writes the mean of `input` and the remembered blocks; equal lengths.
    void average(std::span<const float> input, std::span<float> output);

private:
    std::size_t elements_;
    std::size_t history_blocks_;
    std::vector<float> history_;
    std::size_t write_slot_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace echowell_aec3::moving_average
