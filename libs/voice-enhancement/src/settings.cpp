/*
 * Limits each numeric setting to a fixed range, so that the filter and compressor formulas get
 * values they can work with. validated() starts from a full copy, which carries the flags over,
 * and passes each float through limit() with its own bounds and default.
 */
#include "voice_enhancement/settings.hpp"

#include <algorithm>
#include <cmath>

namespace voice_enhancement::settings {
namespace {

float limit(float value, float lo, float hi, float if_nan) {
    // NaN needs its own test because std::clamp would return it unchanged. Infinities do not: a
    // gain of plus infinity becomes 18.
    if (std::isnan(value)) {
        return if_nan;
    }
    return std::clamp(value, lo, hi);
}

}  // namespace

VoiceSettings VoiceSettings::validated() const {
    VoiceSettings v = *this;
    v.low_freq_hz = limit(low_freq_hz, 20.0f, 20000.0f, kDefaultVoice.low_freq_hz);
    v.low_gain_db = limit(low_gain_db, -18.0f, 18.0f, kDefaultVoice.low_gain_db);
    v.mid_freq_hz = limit(mid_freq_hz, 20.0f, 20000.0f, kDefaultVoice.mid_freq_hz);
    // Q is used as a divisor and under a logarithm, so it must stay above 0.
    v.mid_q = limit(mid_q, 0.1f, 10.0f, kDefaultVoice.mid_q);
    v.mid_gain_db = limit(mid_gain_db, -18.0f, 18.0f, kDefaultVoice.mid_gain_db);
    v.high_freq_hz = limit(high_freq_hz, 20.0f, 20000.0f, kDefaultVoice.high_freq_hz);
    v.high_gain_db = limit(high_gain_db, -18.0f, 18.0f, kDefaultVoice.high_gain_db);
    v.output_gain_db = limit(output_gain_db, -18.0f, 18.0f, kDefaultVoice.output_gain_db);
    v.high_pass_hz = limit(high_pass_hz, 20.0f, 20000.0f, kDefaultVoice.high_pass_hz);
    v.comp_threshold_db = limit(comp_threshold_db, -80.0f, 0.0f, kDefaultVoice.comp_threshold_db);
    // From 1 upwards the compressor's slope, 1 - 1 / ratio, is never negative; 20 gives 0.95.
    v.comp_ratio = limit(comp_ratio, 1.0f, 20.0f, kDefaultVoice.comp_ratio);
    // The times are divisors in the compressor's coefficients, hence a minimum above 0. A knee of
    // 0 is allowed and gives a hard corner.
    v.comp_attack_ms = limit(comp_attack_ms, 0.1f, 2000.0f, kDefaultVoice.comp_attack_ms);
    v.comp_release_ms = limit(comp_release_ms, 0.1f, 2000.0f, kDefaultVoice.comp_release_ms);
    v.comp_knee_db = limit(comp_knee_db, 0.0f, 30.0f, kDefaultVoice.comp_knee_db);
    v.comp_makeup_db = limit(comp_makeup_db, -18.0f, 18.0f, kDefaultVoice.comp_makeup_db);
    return v;
}

}  // namespace voice_enhancement::settings
