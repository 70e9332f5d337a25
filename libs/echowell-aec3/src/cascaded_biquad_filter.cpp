/*
 * Filters samples through a chain of second-order sections, each fed with the output of the one
 * before. The sections keep their state between calls, so successive calls continue one stream.
 */
#include "echowell_common_audio/cascaded_biquad_filter.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace echowell_common_audio::cascaded_biquad_filter {

CascadedBiQuadFilter::CascadedBiQuadFilter(std::span<const BiQuadCoefficients> sections) {
    sections_.reserve(sections.size());
    for (const auto& c : sections) sections_.push_back(Section{c});
}

// Computes b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2. Each fused step rounds once, so reordering the
// terms can change the last bits.
float CascadedBiQuadFilter::Section::step(float x) {
    float t = -c.a2 * y2;
    t = std::fma(-c.a1, y1, t);
    t = std::fma(c.b2, x2, t);
    t = std::fma(c.b1, x1, t);
    const float y = std::fma(c.b0, x, t);
    // The older sample must be moved first, or x1 would be lost.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

void CascadedBiQuadFilter::process(std::span<const float> input, std::span<float> output) {
    if (sections_.empty()) {
        assert(input.size() == output.size());
        std::copy(input.begin(), input.end(), output.begin());
        return;
    }
    const std::size_t n = std::min(input.size(), output.size());
    for (std::size_t i = 0; i < n; ++i) output[i] = sections_[0].step(input[i]);
    for (std::size_t s = 1; s < sections_.size(); ++s) {
        for (float& v : output) v = sections_[s].step(v);
    }
}

}  // namespace echowell_common_audio::cascaded_biquad_filter
