/*
 * Decides in milliseconds how large the echo lead should be, returning a value just when it
 * changes. With lag and capture latency known, update works from their difference. Otherwise it
 * falls back on the delay the canceller found, once that has held steady. apply has the last word,
 * limiting range and rate of change.
 */
#include "audio_engine/echo_lead.hpp"

#include <algorithm>
#include <cmath>

namespace audio_engine::echo_lead {

namespace {
constexpr double kActiveFor = 3.0;
constexpr double kInactiveReset = 30.0;
constexpr double kNoExcessWait = 6.0;
constexpr double kCandidateFor = 4.0;
}  // namespace

std::optional<double> LeadController::update(const LeadInput& in, double now) {
    const double max = max_lead_ms_;
    if (!in.active || max <= 0.0) {
        candidate_.reset();
        active_since_.reset();
        if (!inactive_since_) inactive_since_ = now;
        // A short gap keeps the lead; it drops to 0 after 30 seconds without activity.
        if (lead_ms_ > 0.0 && now - *inactive_since_ >= kInactiveReset) {
            lead_ms_ = 0.0;
            last_change_ = now;
            return 0.0;
        }
        return std::nullopt;
    }
    inactive_since_.reset();
    if (!active_since_) active_since_ = now;
    const bool excess_known = in.lag_ms > 0.0 && in.capture_latency_ms > 0.0;
    // A capture latency of 30 and a lag of 12 give an excess of 20. With a maximum of 40, the lead
    // wanted is then 20.
    excess_ms_ = excess_known ? in.capture_latency_ms + 2.0 - in.lag_ms : 0.0;
    if (now - *active_since_ < kActiveFor) return std::nullopt;

    const auto pull_back = [&]() -> std::optional<double> {
        // With a maximum of 40, the sum must pass 52 before the lead shrinks, and it then aims for
        // 44, so small swings change nothing.
        if (lead_ms_ > 0.0 && excess_ms_ + lead_ms_ > max + 12.0)
            return apply(std::max(max + 4.0 - excess_ms_, 0.0), now);
        return std::nullopt;
    };
    if (now < hold_until_) {
        if (excess_known && excess_ms_ + lead_ms_ >= max - 4.0) return pull_back();
        return std::nullopt;
    }
    if (excess_known) {
        if (excess_ms_ + lead_ms_ < max - 4.0) {
            if (in.lag_ms > 90.0) return std::nullopt;
            return apply(max - excess_ms_, now);
        }
        return pull_back();
    }
    if (now - last_change_ < kNoExcessWait || !in.found) {
        candidate_.reset();
        return std::nullopt;
    }
    // A delay that moves by more than 2 ms restarts the four-second wait.
    if (!candidate_ || std::abs(in.delay_ms - candidate_->value) > 2.0)
        candidate_ = Candidate{in.delay_ms, now};
    if (now - candidate_->since < kCandidateFor) return std::nullopt;
    if (in.delay_ms >= max - 3.0) return std::nullopt;
    return apply(std::min(max + lead_ms_ - in.delay_ms, 25.0), now);
}

std::optional<double> LeadController::apply(double wanted, double now) {
    const double next = std::round(std::clamp(wanted, 0.0, 60.0));
    const double change = next - lead_ms_;
    // Growing needs 1 second since the last change, shrinking 6.
    if ((change >= 1.0 && now - last_change_ >= 1.0) || (change <= -1.0 && now - last_change_ >= 6.0)) {
        lead_ms_ = next;
        last_change_ = now;
        candidate_.reset();
        return next;
    }
    return std::nullopt;
}

}  // namespace audio_engine::echo_lead
