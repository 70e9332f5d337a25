// Anti-aliasing filter and down-sampling of one 64-sample block by 4 or 8,
// for the delay estimator's render and capture signals.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_common_audio/cascaded_biquad_filter.hpp"

namespace echowell_aec3::decimator {

class Decimator {
public:
    explicit Decimator(std::size_t factor);

    // Filters the 64 input samples and keeps every factor-th: out.size() outputs.
    void decimate(std::span<const float, kBlockSize> in, std::span<float> out);

private:
    std::size_t factor_;
    echowell_common_audio::cascaded_biquad_filter::CascadedBiQuadFilter anti_aliasing_;
    echowell_common_audio::cascaded_biquad_filter::CascadedBiQuadFilter high_pass_;
    std::array<float, kBlockSize> scratch_{};
};

}  // namespace echowell_aec3::decimator
