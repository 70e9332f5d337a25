#include "voice_enhancement/compressor.hpp"

namespace voice_enhancement::compressor {

double CompressorStage::coefficient(float ms) {
    return std::exp(-1.0 / (static_cast<double>(ms) / 1000.0 * 48000.0));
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

}  // namespace voice_enhancement::compressor
