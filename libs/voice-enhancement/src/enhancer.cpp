#include "voice_enhancement/enhancer.hpp"

#include <algorithm>
#include <cmath>

namespace voice_enhancement::enhancer {
namespace {

// Below this the state of a 0 dB band no longer colours the signal.
constexpr double kBypassState = 1e-9;

double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

Band::Band(BandKind kind, double freq_hz, double gain_db, double q)
    : log_freq_(Ramp::at(std::log(freq_hz))),
      gain_db_(Ramp::at(gain_db)),
      log_q_(Ramp::at(std::log(q))),
      bypass_(gain_db == 0.0) {
    recompute(kind);
}

void Band::glide_to(double freq_hz, double gain_db, double q) {
    log_freq_.glide_to(std::log(freq_hz));
    gain_db_.glide_to(gain_db);
    log_q_.glide_to(std::log(q));
    if (gain_db != 0.0) {
        bypass_ = false;
    }
}

void Band::reset(BandKind kind) {
    state_.clear();
    log_freq_.finish();
    gain_db_.finish();
    log_q_.finish();
    recompute(kind);
    bypass_ = gain_db_.current == 0.0;
}

void Band::recompute(BandKind kind) {
    coefficients_ =
        Biquad::band(kind, std::exp(log_freq_.current), gain_db_.current, std::exp(log_q_.current));
}

void Band::advance(BandKind kind) {
    const bool gain_zero = gain_db_.current == 0.0 && gain_db_.target == 0.0;
    const bool gliding = !log_freq_.at_target() || !gain_db_.at_target() || !log_q_.at_target();
    if (!gliding && !(!bypass_ && gain_zero)) {
        return;
    }
    bool moved = log_freq_.advance(kUpdateSteps);
    moved = gain_db_.advance(kUpdateSteps) || moved;
    moved = log_q_.advance(kUpdateSteps) || moved;
    if (moved) {
        recompute(kind);
    }
    if (gain_db_.current == 0.0 && gain_db_.target == 0.0 && std::abs(state_.z1) < kBypassState &&
        std::abs(state_.z2) < kBypassState) {
        bypass_ = true;
        state_.clear();
    }
}

VoiceEnhancer::VoiceEnhancer(const settings::VoiceSettings& raw)
    : VoiceEnhancer(raw.validated(), Validated{}) {}

VoiceEnhancer::VoiceEnhancer(const settings::VoiceSettings& s, Validated)
    : hp_coefficients_(Biquad::high_pass(s.high_pass_hz)),
      hp_log_freq_(Ramp::at(std::log(static_cast<double>(s.high_pass_hz)))),
      hp_mix_(Ramp::at(s.high_pass_enabled ? 1.0 : 0.0)),
      compressor_(s),
      output_gain_(Ramp::at(db_to_linear(s.output_gain_db))),
      low_(BandKind::LowShelf, s.low_freq_hz, s.low_gain_db, 1.0),
      mid_(BandKind::Peak, s.mid_freq_hz, s.mid_gain_db, s.mid_q),
      high_(BandKind::HighShelf, s.high_freq_hz, s.high_gain_db, 1.0),
      settings_(s) {}

void VoiceEnhancer::set_settings(const settings::VoiceSettings& raw) {
    settings_ = raw.validated();
    const settings::VoiceSettings& s = settings_;
    const double hp_log = std::log(static_cast<double>(s.high_pass_hz));
    if (s.high_pass_enabled && hp_mix_.fully_off()) {
        hp_state_.clear();
        hp_log_freq_.jump_to(hp_log);
        hp_coefficients_ = Biquad::high_pass(s.high_pass_hz);
    } else {
        hp_log_freq_.glide_to(hp_log);
    }
    hp_mix_.glide_to(s.high_pass_enabled ? 1.0 : 0.0);

    low_.glide_to(s.low_freq_hz, s.low_gain_db, 1.0);
    mid_.glide_to(s.mid_freq_hz, s.mid_gain_db, s.mid_q);
    high_.glide_to(s.high_freq_hz, s.high_gain_db, 1.0);

    compressor_.set(s);
    output_gain_.glide_to(db_to_linear(s.output_gain_db));
}

void VoiceEnhancer::reset() {
    hp_state_.clear();
    hp_log_freq_.finish();
    hp_mix_.finish();
    hp_coefficients_ = Biquad::high_pass(std::exp(hp_log_freq_.current));
    compressor_.reset();
    output_gain_.finish();
    low_.reset(BandKind::LowShelf);
    mid_.reset(BandKind::Peak);
    high_.reset(BandKind::HighShelf);
    until_update_ = kUpdateInterval;
}

void VoiceEnhancer::update_coefficients() {
    if (hp_log_freq_.advance(kUpdateInterval)) {
        hp_coefficients_ = Biquad::high_pass(std::exp(hp_log_freq_.current));
    }
    if (hp_mix_.fully_off()) {
        hp_state_.clear();
    }
    low_.advance(BandKind::LowShelf);
    mid_.advance(BandKind::Peak);
    high_.advance(BandKind::HighShelf);
}

float VoiceEnhancer::process(std::span<float> samples) {
    double largest = 0.0;
    std::size_t i = 0;
    while (i < samples.size()) {
        if (until_update_ == 0) {
            update_coefficients();
            until_update_ = kUpdateInterval;
        }
        const std::size_t run = std::min<std::size_t>(until_update_, samples.size() - i);
        for (std::size_t k = i; k < i + run; ++k) {
            double x = samples[k];
            if (!std::isfinite(x)) {
                x = 0.0;
            }
            hp_mix_.advance();
            if (hp_mix_.current > 0.0) {
                const double y = hp_state_.run(hp_coefficients_, x);
                x += (y - x) * hp_mix_.current;
            }
            x = low_.run(x);
            x = mid_.run(x);
            x = high_.run(x);
            double reduction = 0.0;
            x = compressor_.process(x, reduction);
            output_gain_.advance();
            float out = static_cast<float>(x * output_gain_.current);
            samples[k] = std::isfinite(out) ? out : 0.0f;
            largest = std::max(largest, reduction);
        }
        until_update_ -= static_cast<int>(run);
        i += run;
    }
    return static_cast<float>(largest);
}

}  // namespace voice_enhancement::enhancer
