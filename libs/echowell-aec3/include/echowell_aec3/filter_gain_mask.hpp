// Shared by both update gains: zero steps around narrow render bands.
#pragma once
#include <array>
#include <cstdint>

#include "echowell_aec3/aec3_common.hpp"

namespace echowell_aec3::filter_gain_mask {

// A narrow-band counter above 5 silences its bin and the two on either side.
inline void mask_narrow_bands(const std::array<std::uint64_t, 63>& counters, PowerSpectrum& mu) {
    if (counters[0] > 5) mu[0] = mu[1] = 0.0f;
    for (std::size_t k = 2; k < 63; ++k) {
        if (counters[k - 1] > 5) {
            for (std::size_t j = k - 2; j <= k + 2; ++j) mu[j] = 0.0f;
        }
    }
    if (counters[62] > 5) mu[63] = mu[64] = 0.0f;
}

}  // namespace echowell_aec3::filter_gain_mask
