// How far the microphone is delayed ahead of the echo canceller so that the
// reference leads the echo: from the reference's measured lag and the
// capture latency when both are known, otherwise from the canceller's own
// delay estimate. Changes are rate-limited (up 1 s, down 6 s apart) and held
// after stalls. Runs on the processing thread; allocates nothing.
#pragma once
#include <algorithm>
#include <optional>

namespace audio_engine::echo_lead {

struct LeadInput {
    double lag_ms = 0.0;              // the reference converter's smoothed lag, 0 when unknown
    double capture_latency_ms = 0.0;  // the capture's output latency, 0 when unknown
    double delay_ms = 0.0;            // the canceller's bulk delay, 0 when not found
    bool active = false;
    bool found = false;
};

class LeadController {
public:
    explicit LeadController(double max_lead_ms) : max_lead_ms_(max_lead_ms) {}

    // The new lead in ms when it changes, else none. `now` is in seconds.
    std::optional<double> update(const LeadInput& input, double now);
    // After a stall or a capture trim: only pull-backs for 5 s.
    void hold(double now) { hold_until_ = std::max(hold_until_, now + 5.0); }
    // Back to no lead (a device reopen, or echo cancellation off).
    void reset() { *this = LeadController(max_lead_ms_); }

    double lead_ms() const { return lead_ms_; }
    double excess_ms() const { return excess_ms_; }

private:
    std::optional<double> apply(double wanted, double now);

    struct Candidate {
        double value;
        double since;
    };
    std::optional<Candidate> candidate_;
    std::optional<double> active_since_;
    std::optional<double> inactive_since_;
    double max_lead_ms_;
    double lead_ms_ = 0.0;
    double last_change_ = -1e300;
    double excess_ms_ = 0.0;
    double hold_until_ = -1e300;
};

}  // namespace audio_engine::echo_lead
