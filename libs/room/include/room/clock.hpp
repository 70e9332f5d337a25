#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace room::clock {

// Tuning of the drift loop.
struct PiConfig {
    double bandwidth_hz = 0.05;
    double damping = 1.0;
    double smoothing_s = 1.0;
    double max_ppm = 5000.0;
};

// PI loop over a twice-smoothed depth measurement, updated every 10 ms. Errors
// are in samples, so the gains are divided by the sample rate; the output is a
// relative ratio correction.
class PiController {
public:
    PiController(const PiConfig& config, std::uint32_t sample_rate);

    double update(double measurement);

    // Sets the setpoint and both smoothers to `value`, clearing integral and output.
    void restart(double value);

    double kp = 0.0, ki = 0.0, alpha = 0.0, dt = 0.01;
    double output_limit = 0.0, integral_limit = 0.0;
    double setpoint = 0.0, smooth1 = 0.0, smooth2 = 0.0;
    double integral = 0.0, output = 0.0;
};

// The member's estimate of the clock skew against the host, from timed probe
// exchanges: the lowest round trip of each 4 s window is kept, and the offset
// is fitted over time.
class ClockSync {
public:
    struct Sample {
        double mid_us, offset_us, rtt_us;
    };
    static constexpr std::size_t kMaxSamples = 16;

    // t0 member send, t1 host receive, t2 host send, t3 member receive (µs).
    void record_reply(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3);
    // Positive: the host's clock runs faster than the member's.
    double skew_ppm() const;
    std::uint64_t replies() const { return replies_; }
    // The closed windows' samples, oldest first, and the open window's best.
    std::span<const Sample> samples() const { return {samples_, count_}; }
    const std::optional<Sample>& current() const { return current_; }

private:
    std::optional<Sample> current_;
    Sample samples_[kMaxSamples] = {};
    std::size_t count_ = 0;
    double window_start_ = 0.0;
    std::uint64_t replies_ = 0;
};

}  // namespace room::clock
