/*
 * Lowers the sample rate of a block by 4 or 8: it filters the block at full rate into a scratch
 * buffer, then keeps one sample out of every factor_. Filtering has to come first, or content
 * above the new half rate would fold into the result.
 */
#include "echowell_aec3/decimator.hpp"

#include <cassert>

namespace echowell_aec3::decimator {
namespace {

using echowell_common_audio::cascaded_biquad_filter::BiQuadCoefficients;

constexpr std::array<BiQuadCoefficients, 3> kAntiAliasingBy4{{
    {0.0180919878f, 0.00320961373f, 0.0180919878f, -1.51831949f, 0.633165836f},
    {1.0f, -1.24550462f, 1.0f, -1.49784255f, 0.853586674f},
    {1.0f, -1.42216814f, 1.0f, -1.49791276f, 0.969572365f},
}};
constexpr std::array<BiQuadCoefficients, 1> kHighPassBy4{{
    {0.757076383f, -1.51415277f, 0.757076383f, -1.45424354f, 0.57406193f},
}};
// The first three coefficients sum to zero, so this section blocks DC by itself. The factor 8 path
// therefore gets along without the separate high-pass used for factor 4.
constexpr BiQuadCoefficients kBandPassBy8{0.103304781f, 0.0f, -0.103304781f, -1.52036297f, 0.793390453f};
constexpr std::array<BiQuadCoefficients, 5> kAntiAliasingBy8{
    {kBandPassBy8, kBandPassBy8, kBandPassBy8, kBandPassBy8, kBandPassBy8}};

}  // namespace

Decimator::Decimator(std::size_t factor)
    : factor_(factor),
      anti_aliasing_(factor == 8 ? std::span<const BiQuadCoefficients>(kAntiAliasingBy8)
                                 : std::span<const BiQuadCoefficients>(kAntiAliasingBy4)),
      high_pass_(factor == 8 ? std::span<const BiQuadCoefficients>()
                             : std::span<const BiQuadCoefficients>(kHighPassBy4)) {
    assert(factor == 4 || factor == 8);
}

void Decimator::decimate(std::span<const float, kBlockSize> in, std::span<float> out) {
    // Keeps the last read inside the block: 16 outputs at factor 4 end at sample 60.
    assert(out.size() * factor_ <= kBlockSize);
    anti_aliasing_.process(in, scratch_);
    // With no high-pass sections the cascade would copy; only run real sections.
    if (factor_ == 4) high_pass_.process(scratch_, scratch_);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = scratch_[k * factor_];
}

}  // namespace echowell_aec3::decimator
