// A cheap log2 read from the float's bit pattern; results are pinned to it.
#pragma once
#include <bit>
#include <cstdint>

namespace echowell_aec3::fast_log2 {

inline float fast_log2(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    return static_cast<float>(bits) * 1.1920929e-7f - 126.942696f;
}

}  // namespace echowell_aec3::fast_log2
