// The enhancer's soft-knee compressor with make-up gain. Its parameters glide
// while it runs and jump while it is fully off, so switching it on never
// sweeps through stale settings.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "voice_enhancement/ramp.hpp"
#include "voice_enhancement/settings.hpp"

namespace voice_enhancement::compressor {

class CompressorStage {
public:
    explicit CompressorStage(const settings::VoiceSettings& s);

    // Takes the compressor fields of validated settings.
    void set(const settings::VoiceSettings& s);
    void reset();

    // Compresses `x` in place (at most kBlock samples); returns the largest
    // applied reduction, scaled by the on/off mix (0 while fully off).
    static constexpr std::size_t kBlock = 64;
    double process(std::span<double> x);

private:
    static double coefficient(float ms);

    Ramp threshold_;
    Ramp ratio_;
    Ramp knee_;
    Ramp makeup_;
    Ramp mix_;
    double attack_ = 0.0;
    double release_ = 0.0;
    double held_ = 0.0;      // dB
    double smoothed_ = 0.0;  // dB
    // Per-block scratch: the level of each sample, then the exponent of its gain.
    std::array<double, kBlock> scratch_{};
};

}  // namespace voice_enhancement::compressor
