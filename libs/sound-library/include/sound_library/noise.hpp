// Generated background noise in three colours, from a seeded xorshift
// generator so that a layer's noise is the same on every run.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "sound_library/source.hpp"

namespace sound_library::noise {

// The same order and values as the settings' noise colour.
enum class NoiseColor : std::uint8_t { White = 0, Pink = 1, Brown = 2 };

class NoiseGenerator final : public SoundSource {
public:
    NoiseGenerator(std::uint32_t seed, NoiseColor color);

    // Always true: noise never ends.
    bool render(std::span<float> out) override;

    std::uint32_t state() const { return state_; }

private:
    std::uint32_t state_;          // never 0: a zero xorshift state stays 0
    std::array<float, 7> pink_{};  // the pink filter's states b0..b6
    float brown_ = 0.0f;           // the brown integrator
    NoiseColor color_;
};

}  // namespace sound_library::noise
