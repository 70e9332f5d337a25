/*
 * Holds a proportional-integral controller that turns a measurement into a small bounded
 * correction, and an estimator of the drift between two clocks. The estimator keeps one low-delay
 * sample per four-second window and fits a line through them.
 */
#include "room/clock.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace room::clock {

PiController::PiController(const PiConfig& config, std::uint32_t sample_rate) {
    const double r = static_cast<double>(sample_rate);
    const double omega = 2.0 * std::numbers::pi * config.bandwidth_hz;
    kp = 2.0 * config.damping * omega / r;
    ki = omega * omega / r;
    // Assumes one update every 10 ms. A smoothing time of 1 s gives alpha of about 0.00995.
    alpha = 1.0 - std::exp(-0.01 / std::max(config.smoothing_s, 0.01));
    dt = 0.01;
    // Converts parts per million to a ratio: 300 becomes 0.0003.
    output_limit = integral_limit = std::max(config.max_ppm, 0.0) * 1e-6;
}

void PiController::restart(double value) {
    setpoint = smooth1 = smooth2 = value;
    integral = output = 0.0;
}

double PiController::update(double measurement) {
    smooth1 += alpha * (measurement - smooth1);
    smooth2 += alpha * (smooth1 - smooth2);
    const double error = smooth2 - setpoint;
    // Limiting the integral itself keeps it from growing while the output is saturated, which
    // would delay recovery.
    integral = std::clamp(integral - dt * ki * error, -integral_limit, integral_limit);
    output = std::clamp(integral - kp * error, -output_limit, output_limit);
    return output;
}

void ClockSync::record_reply(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3) {
    const auto d = [](std::uint64_t a, std::uint64_t b) {
        return static_cast<double>(a) - static_cast<double>(b);
    };
    // With t0=1000, t1=5100, t2=5150 and t3=1250, the round trip is 250 - 50 = 200 and the offset
    // (4100 + 3900) / 2 = 4000.
    const double rtt = d(t3, t0) - d(t2, t1);
    if (rtt < 0.0) return;
    ++replies_;
    const Sample s{(static_cast<double>(t0) + static_cast<double>(t3)) / 2.0, (d(t1, t0) + d(t2, t3)) / 2.0,
                   rtt};
    if (!current_) {
        current_ = s;
        window_start_ = s.mid_us;
    } else if (s.mid_us - window_start_ >= 4'000'000.0) {
        if (count_ == kMaxSamples) {
            std::copy(samples_ + 1, samples_ + kMaxSamples, samples_);
            --count_;
        }
        samples_[count_++] = *current_;
        current_ = s;
        window_start_ = s.mid_us;
    } else if (s.rtt_us < current_->rtt_us) {
        // A shorter round trip leaves less room for error in the offset, so it replaces the
        // window's candidate without restarting the window.
        current_ = s;
    }
}

double ClockSync::skew_ppm() const {
    const std::size_t n = count_ + (current_ ? 1 : 0);
    if (n < 5) return 0.0;
    const auto at = [&](std::size_t i) -> const Sample& { return i < count_ ? samples_[i] : *current_; };
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += at(i).mid_us;
        my += at(i).offset_us;
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = at(i).mid_us - mx;
        sxy += dx * (at(i).offset_us - my);
        sxx += dx * dx;
    }
    // The least-squares slope of offset over time: 20 us gained per second is 20 ppm.
    return sxx > 0.0 ? sxy / sxx * 1e6 : 0.0;
}

}  // namespace room::clock
