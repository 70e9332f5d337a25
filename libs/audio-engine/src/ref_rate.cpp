#include "audio_engine/ref_rate.hpp"

#include <algorithm>
#include <cmath>

namespace audio_engine::ref_rate {

RateEstimator::RateEstimator(double nominal, double window_hops, std::uint32_t min_hops)
    : nominal_(nominal), forget_(1.0 / std::max(window_hops, 1.0)), min_hops_(std::max(min_hops, 2u)) {}

void RateEstimator::add(double written) {
    if (hops_ == 0) origin_ = written;
    // The line is fitted to the writer's lead over a nominal writer, which
    // stays small, so that the sums keep their precision over hours.
    const double x = static_cast<double>(hops_);
    const double y = written - origin_ - x * nominal_;
    if (hops_ < 0xFFFFFFFFu) ++hops_;
    // Exact averages while the window fills, forgetting once it is full.
    const double a = std::max(forget_, 1.0 / static_cast<double>(hops_));
    const double dx = x - mean_x_;
    const double dy = y - mean_y_;
    mean_x_ += a * dx;
    mean_y_ += a * dy;
    var_x_ = (1.0 - a) * (var_x_ + a * dx * dx);
    var_y_ = (1.0 - a) * (var_y_ + a * dy * dy);
    cov_xy_ = (1.0 - a) * (cov_xy_ + a * dx * dy);
}

void RateEstimator::reset() {
    hops_ = 0;
    mean_x_ = mean_y_ = var_x_ = var_y_ = cov_xy_ = 0.0;
}

std::optional<double> RateEstimator::drift() const {
    if (hops_ < min_hops_ || var_x_ <= 0.0 || nominal_ <= 0.0) return std::nullopt;
    const double slope = cov_xy_ / var_x_;
    // The slope's uncertainty from the scatter about the line: a slope that
    // the capture's jitter could explain is shrunk toward zero, so that an
    // uncertain fit never steers the ratio harder than the clocks do.
    const double points = std::min(static_cast<double>(hops_), 1.0 / forget_);
    const double scatter = std::max(var_y_ - slope * cov_xy_, 0.0);
    const double spread = scatter / (points * var_x_);
    const double weight = slope * slope / (slope * slope + spread);
    return slope * (std::isfinite(weight) ? weight : 0.0) / nominal_;
}

}  // namespace audio_engine::ref_rate
