#include "voice_enhancement/compressor.hpp"

#include <algorithm>
#include <cmath>

#include "audio_core/pipeline/sample_rate.hpp"
#include "vlmx/contract.hpp"
#include "voice_enhancement/level_math.hpp"

namespace voice_enhancement::compressor {
namespace {

constexpr double kLn10Over20 = 0.11512925464970229;  // ln(10) / 20

}  // namespace

double CompressorStage::coefficient(float ms) {
    return std::exp(-1.0 / (static_cast<double>(ms) / 1000.0 * audio_core::pipeline::kSampleRate));
}

CompressorStage::CompressorStage(const settings::VoiceSettings& s)
    : threshold_(Ramp::at(s.comp_threshold_db)),
      ratio_(Ramp::at(s.comp_ratio)),
      knee_(Ramp::at(s.comp_knee_db)),
      makeup_(Ramp::at(s.comp_makeup_db)),
      mix_(Ramp::at(s.comp_enabled ? 1.0 : 0.0)),
      attack_(coefficient(s.comp_attack_ms)),
      release_(coefficient(s.comp_release_ms)) {}

void CompressorStage::set(const settings::VoiceSettings& s) {
    if (mix_.fully_off()) {
        threshold_.jump_to(s.comp_threshold_db);
        ratio_.jump_to(s.comp_ratio);
        knee_.jump_to(s.comp_knee_db);
        makeup_.jump_to(s.comp_makeup_db);
        held_ = smoothed_ = 0.0;
    } else {
        threshold_.glide_to(s.comp_threshold_db);
        ratio_.glide_to(s.comp_ratio);
        knee_.glide_to(s.comp_knee_db);
        makeup_.glide_to(s.comp_makeup_db);
    }
    attack_ = coefficient(s.comp_attack_ms);
    release_ = coefficient(s.comp_release_ms);
    mix_.glide_to(s.comp_enabled ? 1.0 : 0.0);
}

void CompressorStage::reset() {
    threshold_.finish();
    ratio_.finish();
    knee_.finish();
    makeup_.finish();
    mix_.finish();
    held_ = smoothed_ = 0.0;
}

double CompressorStage::process(std::span<double> x) {
    VLMX_CHECK(x.size() <= kBlock, "compressor block of {} samples exceeds {}", x.size(), kBlock);
    // Nothing advances while the stage is fully off, so it stays off for the
    // whole block and its logarithms are skipped.
    if (mix_.fully_off()) {
        held_ = smoothed_ = 0.0;
        return 0.0;
    }
    const std::size_t n = x.size();
    std::array<double, kBlock>& level = scratch_;
    std::array<double, kBlock>& exponent = scratch_;

    // The levels do not depend on the detector, so they are taken in a loop
    // of their own, away from the serial detector below. The usual floor of
    // 1e-9 (-180 dB) under the magnitude is left out: it only keeps a
    // logarithm finite, level_db stays finite down to 0, and any level that
    // far below the lowest threshold gives no reduction either way.
    for (std::size_t i = 0; i < n; ++i) {
        level[i] = level_math::level_db(std::abs(x[i]));
    }

    // The detector, sample by sample. Its state lives in locals for the
    // block: stores into the scratch array would otherwise force every field
    // back to memory on each sample.
    Ramp threshold = threshold_;
    Ramp ratio = ratio_;
    Ramp knee = knee_;
    Ramp makeup = makeup_;
    Ramp mix = mix_;
    double held = held_;
    double smoothed = smoothed_;
    const double attack = attack_;
    const double release = release_;
    double slope = 1.0 - 1.0 / ratio.current;
    double largest = 0.0;
    // One sample of the detector at the current parameter values; gives the
    // exponent of the sample's gain.
    const auto detect = [&](double level) {
        const double over = level - threshold.current;
        const double k = knee.current;
        // All three parts of the curve are computed and one is chosen, so
        // that the compiler may choose without a branch.
        const double t = over + k / 2.0;
        const double in_knee = t * t * slope / (2.0 * k);
        const double above = over * slope;
        const bool below = 2.0 * over < -k;
        const bool inside = k > 0.0 && 2.0 * std::abs(over) <= k;
        const double static_db = below ? 0.0 : (inside ? in_knee : above);
        held = std::max(static_db, (1.0 - release) * static_db + release * held);
        const double rising = attack * smoothed + (1.0 - attack) * held;
        smoothed = held > smoothed ? rising : held;
        held = held < 1e-12 ? 0.0 : held;
        smoothed = smoothed < 1e-12 ? 0.0 : smoothed;
        largest = std::max(largest, smoothed * mix.current);
        // An absurd reduction (a level far above full scale) must not leave
        // the range of the exponential below.
        return std::max(mix.current * (makeup.current - smoothed) * kLn10Over20, -700.0);
    };
    if (threshold.at_target() && ratio.at_target() && knee.at_target() && makeup.at_target() &&
        mix.at_target()) {
        // Nothing glides, so no ramp moves within the block.
        for (std::size_t i = 0; i < n; ++i) {
            exponent[i] = detect(level[i]);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (mix.fully_off()) {
                // The mix has just faded out within this block.
                held = smoothed = 0.0;
                exponent[i] = 0.0;
                continue;
            }
            threshold.advance();
            if (ratio.advance()) slope = 1.0 - 1.0 / ratio.current;
            knee.advance();
            // The detector reads threshold, ratio and knee after their advance
            // and the mix and make-up after theirs; neither feeds the other.
            mix.advance();
            makeup.advance();
            exponent[i] = detect(level[i]);
        }
    }
    threshold_ = threshold;
    ratio_ = ratio;
    knee_ = knee;
    makeup_ = makeup;
    mix_ = mix;
    held_ = held;
    smoothed_ = smoothed;

    // 10^(dB / 20) as exp(dB · ln(10) / 20).
    for (std::size_t i = 0; i < n; ++i) {
        x[i] *= level_math::exp(exponent[i]);
    }
    return largest;
}

}  // namespace voice_enhancement::compressor
