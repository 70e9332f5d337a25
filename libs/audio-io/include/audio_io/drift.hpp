// Clock-drift controller: a PI loop that keeps a playback ring's fill at its
// target by steering a rate converter's ratio. Both the measured fill and the
// target pass through two one-pole low-passes, so that the block-wise jitter
// of device callbacks does not reach the ratio. One update per hop, on the
// processing thread; a few floating-point operations, no allocation.
#pragma once
#include <cstddef>
#include <cstdint>

namespace audio_io::drift {

struct DriftConfig {
    double bandwidth_hz = 0.0;  // loop bandwidth
    double damping = 0.0;       // damping factor of the loop
    double smoothing_s = 0.0;   // time constant of the low-passes on fill and target
    double max_ppm = 0.0;       // largest ratio correction, parts per million (not negative)
};

class DriftController {
public:
    // `hop` is in 48 kHz samples (one update per hop); fills and targets are
    // in device samples.
    DriftController(const DriftConfig& config, std::uint32_t device_rate, std::size_t hop,
                    double initial_target);

    // One step with the measured fill; gives the relative ratio correction
    // (the ratio becomes nominal × (1 + correction)). A fill above the target
    // gives a negative correction.
    double update(double measured_fill);

    // Jumps to a new target at once: current and goal targets and the target
    // low-passes take it, and the feed-forward term is cleared.
    void set_target(double target);
    // Sets only the goal; the current target follows by at most one largest
    // step per update, its rate carried by the feed-forward term.
    void set_goal(double goal) { goal_ = goal; }
    // Adds samples written outside the loop (padding) to the fill low-passes.
    void shift_fill(double samples);
    // Resets the fill low-passes to the current target (after a settling skip,
    // whose excess the loop must not chase).
    void reset_fill_to_target();
    // Re-seeds the loop on a measured level, for a caller that has held the
    // correction at the integral while it measured: both fill low-passes, the
    // current target and its low-passes take `level`, the goal becomes `goal`
    // (the current target then moves there by at most one largest step per
    // update) and the feed-forward term is cleared. The integral is kept.
    void reseed(double level, double goal);

    double current_target() const { return target_; }
    double goal() const { return goal_; }
    double last_output() const { return last_output_; }
    double integrator() const { return integrator_; }
    double max_correction() const { return max_; }

private:
    double kp_;
    double ki_;
    double smoothing_;  // one-pole coefficient a
    double period_;     // update period T, seconds
    double max_;        // largest correction m
    double target_;     // current target, device samples
    double goal_;       // target being moved toward
    double max_step_;   // largest target step per update; infinite when unlimited
    double device_rate_;
    double target_lp1_;
    double target_lp2_;
    double feed_forward_ = 0.0;
    double fill_lp1_;
    double fill_lp2_;
    double integrator_ = 0.0;
    double last_output_ = 0.0;
};

}  // namespace audio_io::drift
