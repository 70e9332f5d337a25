/*
 * Computes a small rate correction that holds a ring's fill at a target although two clocks drift
 * apart. It is a proportional-integral controller: each update moves the target towards its goal,
 * low-passes fill and target, and turns their difference into a bounded correction. The filter
 * states and the integrator carry over between calls, so update is meant to run once per hop.
 */
#include "audio_io/drift.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio_core/pipeline/sample_rate.hpp"

namespace audio_io::drift {
namespace {

double clamp(double x, double limit) { return std::max(-limit, std::min(x, limit)); }

}  // namespace

DriftController::DriftController(const DriftConfig& config, std::uint32_t device_rate, std::size_t hop,
                                 double initial_target)
    : device_rate_(static_cast<double>(device_rate)) {
    const double omega = 2.0 * std::numbers::pi * config.bandwidth_hz;
    kp_ = omega * 2.0 * config.damping / device_rate_;
    ki_ = omega * omega / device_rate_;
    period_ = static_cast<double>(hop) / audio_core::pipeline::kSampleRate;
    // fmax ignores a NaN time constant: the low-passes then pass straight through.
    smoothing_ = 1.0 - std::exp(-period_ / std::fmax(config.smoothing_s, period_));
    max_ = config.max_ppm * 1e-6;
    // The target may use at most 40 % of the correction range. With 1000 ppm, a 10 ms period and
    // 48000 Hz that is 0.192 samples per update, or 400 ppm, which leaves 600 ppm for the fill
    // error. Without a positive range the target jumps to its goal at once.
    max_step_ = config.max_ppm > 0.0 ? period_ * 0.4 * config.max_ppm * 1e-6 * device_rate_
                                     : std::numeric_limits<double>::infinity();
    target_ = goal_ = initial_target;
    target_lp1_ = target_lp2_ = initial_target;
    fill_lp1_ = fill_lp2_ = initial_target;
}

double DriftController::update(double measured_fill) {
    const double step = clamp(goal_ - target_, max_step_);
    target_ += step;
    // The target's own motion, as a rate: the ring must grow or shrink by
    // `step` samples per update, whatever the fill error says.
    feed_forward_ = step / (period_ * device_rate_);
    // The target passes through the same two low-passes as the fill, so their delay does not show
    // up as an error while the target moves.
    target_lp1_ += smoothing_ * (target_ - target_lp1_);
    target_lp2_ += smoothing_ * (target_lp1_ - target_lp2_);
    fill_lp1_ += smoothing_ * (measured_fill - fill_lp1_);
    fill_lp2_ += smoothing_ * (fill_lp1_ - fill_lp2_);
    const double error = fill_lp2_ - target_lp2_;
    // A fill above the target lowers the output. Limiting the integrator itself keeps it from
    // winding up while the output is at its bound.
    integrator_ = clamp(integrator_ - period_ * ki_ * error, max_);
    last_output_ = clamp(feed_forward_ + integrator_ - kp_ * error, max_);
    return last_output_;
}

void DriftController::set_target(double target) {
    target_ = goal_ = target;
    target_lp1_ = target_lp2_ = target;
    feed_forward_ = 0.0;
}

// For samples added or removed outside the normal flow: moving both filter states at once keeps
// the jump from being taken for drift.
void DriftController::shift_fill(double samples) {
    fill_lp1_ += samples;
    fill_lp2_ += samples;
}

void DriftController::reset_fill_to_target() { fill_lp1_ = fill_lp2_ = target_; }

// The goal is set after set_target, which overwrites it. The integrator is kept, so the drift
// learned so far survives.
void DriftController::reseed(double level, double goal) {
    set_target(level);
    goal_ = goal;
    fill_lp1_ = fill_lp2_ = level;
}

}  // namespace audio_io::drift
