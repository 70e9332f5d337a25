// The enhancer's soft-knee compressor with make-up gain. Its parameters glide
// while it runs and jump while it is fully off, so switching it on never
// sweeps through stale settings.
#pragma once
#include <algorithm>
#include <cmath>

#include "voice_enhancement/ramp.hpp"
#include "voice_enhancement/settings.hpp"

namespace voice_enhancement::compressor {

class CompressorStage {
public:
    explicit CompressorStage(const settings::VoiceSettings& s);

    // Takes the compressor fields of validated settings.
    void set(const settings::VoiceSettings& s);
    void reset();

    // Compresses one sample; `reduction_db` receives the applied reduction
    // scaled by the on/off mix (0 while fully off).
    double process(double x, double& reduction_db) {
        if (mix_.fully_off()) {
            held_ = smoothed_ = 0.0;
            reduction_db = 0.0;
            return x;
        }
        const double level = 20.0 * std::log10(std::max(std::abs(x), 1e-9));
        threshold_.advance();
        ratio_.advance();
        knee_.advance();
        const double over = level - threshold_.current;
        const double knee = knee_.current;
        const double slope = 1.0 - 1.0 / ratio_.current;
        double static_db;
        if (2.0 * over < -knee) {
            static_db = 0.0;
        } else if (knee > 0.0 && 2.0 * std::abs(over) <= knee) {
            const double t = over + knee / 2.0;
            static_db = t * t * slope / (2.0 * knee);
        } else {
            static_db = over * slope;
        }
        held_ = std::max(static_db, (1.0 - release_) * static_db + release_ * held_);
        smoothed_ = held_ > smoothed_ ? attack_ * smoothed_ + (1.0 - attack_) * held_ : held_;
        if (held_ < 1e-12) held_ = 0.0;
        if (smoothed_ < 1e-12) smoothed_ = 0.0;
        mix_.advance();
        makeup_.advance();
        reduction_db = smoothed_ * mix_.current;
        // 10^(dB / 20) through exp: the same value, at a fraction of pow's cost.
        return x * std::exp(mix_.current * (makeup_.current - smoothed_) * kLn10Over20);
    }

private:
    static constexpr double kLn10Over20 = 0.11512925464970229;  // ln(10) / 20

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
};

}  // namespace voice_enhancement::compressor
