/*
 * Runs voice samples in place through high-pass, low shelf, mid peak, high shelf, compressor and
 * output gain. process() cuts the buffer into blocks, filter() writes each block as doubles into
 * block_, the compressor works on it there, and the gain loop writes floats back. New settings
 * mostly set ramp targets; the gains, frequencies and Q of the filters then move in steps, one
 * update every kUpdateInterval samples. The counter for that interval survives between calls, so
 * the result does not depend on how the caller cuts the signal. set_settings(), reset() and
 * process() change the same state without a lock, so their calls must not overlap.
 */
#include "voice_enhancement/enhancer.hpp"

#include <algorithm>
#include <cmath>

namespace voice_enhancement::enhancer {
namespace {

// Below this the state of a 0 dB band no longer colours the signal.
constexpr double kBypassState = 1e-9;

double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

// NaN or infinity becomes one silent sample instead of reaching the output.
float finite_or_zero(float y) { return std::isfinite(y) ? y : 0.0f; }

}  // namespace

// Frequency and Q are held as logarithms, so a glide moves by equal ratios; both must be above 0,
// which validated() ensures. A band that starts at 0 dB starts bypassed.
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
    // A boost or cut must be heard from its first step, so bypass ends now. A target of 0 dB
    // leaves the flag alone: a running band has to glide down first, and advance() takes it out.
    if (gain_db != 0.0) {
        bypass_ = false;
    }
}

void Band::reset(BandKind kind) {
    state_.clear();
    log_freq_.finish();
    gain_db_.finish();
    log_q_.finish();
    // The ramps must have finished first, since the coefficients and the bypass flag are both
    // taken from their current values.
    recompute(kind);
    bypass_ = gain_db_.current == 0.0;
}

void Band::recompute(BandKind kind) {
    coefficients_ =
        Biquad::band(kind, std::exp(log_freq_.current), gain_db_.current, std::exp(log_q_.current));
}

// True when advance() would change nothing. A band resting at 0 dB but not yet bypassed does not
// count, because it still waits for its state to die away.
bool Band::settled() const {
    const bool gain_zero = gain_db_.current == 0.0 && gain_db_.target == 0.0;
    return log_freq_.at_target() && gain_db_.at_target() && log_q_.at_target() && (bypass_ || !gain_zero);
}

void Band::advance(BandKind kind) {
    const bool gain_zero = gain_db_.current == 0.0 && gain_db_.target == 0.0;
    const bool gliding = !log_freq_.at_target() || !gain_db_.at_target() || !log_q_.at_target();
    if (!gliding && !(!bypass_ && gain_zero)) {
        return;
    }
    bool moved = log_freq_.advance(kUpdateSteps);
    // The ramp advances before the "or", so an earlier true cannot skip its step.
    moved = gain_db_.advance(kUpdateSteps) || moved;
    moved = log_q_.advance(kUpdateSteps) || moved;
    if (moved) {
        recompute(kind);
    }
    // Leaving the path with a larger state would cut off its remaining tail and could click, so
    // the band runs on at 0 dB until both values are tiny.
    if (gain_db_.current == 0.0 && gain_db_.target == 0.0 && std::abs(state_.z1) < kBypassState &&
        std::abs(state_.z2) < kBypassState) {
        bypass_ = true;
        state_.clear();
    }
}

VoiceEnhancer::VoiceEnhancer(const settings::VoiceSettings& raw)
    : VoiceEnhancer(raw.validated(), Validated{}) {}

// The tag selects this constructor for settings already limited, so every stage is built from the
// same checked copy.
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
    // A silent high-pass can take its new corner at once from a cleared state, and only its mix
    // glides in. If it is still audible, the corner has to glide too.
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

// Returns the largest gain reduction in dB over all blocks, or 0 for an empty span.
float VoiceEnhancer::process(std::span<float> samples) {
    double largest = 0.0;
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, samples.size() - at);
        const std::span<float> out = samples.subspan(at, n);
        const std::span<double> x(block_.data(), n);
        filter(out, x);
        largest = std::max(largest, compressor_.process(x));
        std::size_t k = 0;
        // The gain moves per sample until it arrives; the loop after it then uses a constant.
        for (; k < n && !output_gain_.at_target(); ++k) {
            output_gain_.advance();
            out[k] = finite_or_zero(static_cast<float>(x[k] * output_gain_.current));
        }
        const double gain = output_gain_.current;  // resting from here on
        for (; k < n; ++k) {
            out[k] = finite_or_zero(static_cast<float>(x[k] * gain));
        }
    }
    return static_cast<float>(largest);
}

bool VoiceEnhancer::settled() const {
    // With its mix fully off the high-pass does not run, so its state only
    // needs clearing once.
    const bool hp_idle = !hp_mix_.fully_off() || (hp_state_.z1 == 0.0 && hp_state_.z2 == 0.0);
    return hp_log_freq_.at_target() && hp_mix_.at_target() && hp_idle && low_.settled() && mid_.settled() &&
           high_.settled();
}

void VoiceEnhancer::filter(std::span<const float> in, std::span<double> out) {
    std::size_t i = 0;
    while (i < in.size()) {
        // The update comes before the sample it is due on, so a count of 0 left by one call is
        // served at the start of the next.
        if (until_update_ == 0) {
            update_coefficients();
            until_update_ = kUpdateInterval;
        }
        const std::size_t left = in.size() - i;
        std::size_t run = std::min<std::size_t>(until_update_, left);
        if (run < left && settled()) {
            // Nothing glides: the updates on the way would change nothing, so
            // the rest is one run, and only the update counter has to end
            // where it would have.
            const std::size_t after_first = left - run;
            run = left;
            // Were the interval 16, with 5 samples to the next update and 100 left, 95 would
            // follow the first run; 95 % 16 is 15, so 1 remains. The outer remainder turns a full
            // interval into 0, meaning an update is due.
            until_update_ =
                static_cast<int>((kUpdateInterval - after_first % kUpdateInterval) % kUpdateInterval);
        } else {
            until_update_ -= static_cast<int>(run);
        }
        filter_run(in.subspan(i, run), out.subspan(i, run));
        i += run;
    }
}

void VoiceEnhancer::filter_run(std::span<const float> in, std::span<double> out) {
    // Everything the loop touches is copied into locals: stores into `out`
    // would otherwise force every filter state back to memory on each sample.
    Ramp hp_mix = hp_mix_;
    const Biquad hp = hp_coefficients_;
    BiquadState hp_state = hp_state_;
    Band::Section low = low_.section();
    Band::Section mid = mid_.section();
    Band::Section high = high_.section();
    for (std::size_t k = 0; k < in.size(); ++k) {
        double x = in[k];
        // A single NaN or infinity would stay in the recursive filter state and spoil all later
        // samples, so it is replaced before any filter sees it.
        if (!std::isfinite(x)) {
            x = 0.0;
        }
        hp_mix.advance();
        if (hp_mix.current > 0.0) {
            const double y = hp_state.run(hp, x);
            // Blends dry and filtered signal: at a mix of 0.25, three quarters of x and one
            // quarter of y.
            x += (y - x) * hp_mix.current;
        }
        x = low.run(x);
        x = mid.run(x);
        out[k] = high.run(x);
    }
    hp_mix_ = hp_mix;
    hp_state_ = hp_state;
    low_.put_back(low);
    mid_.put_back(mid);
    high_.put_back(high);
}

}  // namespace voice_enhancement::enhancer
