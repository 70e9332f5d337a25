/*
 * Fills float buffers with white, pink or brown noise, all shaped from one xorshift stream whose
 * state and filter memories are kept in the object, so consecutive render calls continue one
 * signal wherever it is split.
 */
#include "sound_library/noise.hpp"

namespace sound_library::noise {

// Xorshift never leaves zero, so UINT32_MAX, whose seed + 1 would wrap to 0, gets a fixed nonzero
// constant instead.
NoiseGenerator::NoiseGenerator(std::uint32_t seed, NoiseColor color)
    : state_(seed == UINT32_MAX ? 0x9E3779B9u : seed + 1), color_(color) {}

bool NoiseGenerator::render(std::span<float> out) {
    std::uint32_t s = state_;
    auto [b0, b1, b2, b3, b4, b5, b6] = pink_;
    float brown = brown_;
    for (float& y : out) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // The top 24 bits fit a float exactly, which puts u in [-1, 1).
        const float u = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
        switch (color_) {
            case NoiseColor::White:
                y = u * 0.173f;
                break;
            case NoiseColor::Pink:
                b0 = 0.99886f * b0 + 0.0555179f * u;
                b1 = 0.99332f * b1 + 0.0750759f * u;
                b2 = 0.969f * b2 + 0.153852f * u;
                b3 = 0.8665f * b3 + 0.3104856f * u;
                b4 = 0.55f * b4 + 0.5329522f * u;
                b5 = -0.7616f * b5 - 0.016898f * u;
                y = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + 0.5362f * u) * 0.0566f;
                // Set after y is computed, so this term reaches the output one sample late.
                b6 = 0.115926f * u;
                break;
            case NoiseColor::Brown:
                brown = (brown + 0.02f * u) / 1.02f;
                y = brown * 1.74f;
                break;
        }
    }
    state_ = s;
    pink_ = {b0, b1, b2, b3, b4, b5, b6};
    brown_ = brown;
    return true;
}

}  // namespace sound_library::noise
