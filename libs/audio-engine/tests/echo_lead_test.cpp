/*
 * Drives the controller with invented clock times and checks when it returns a new lead and how
 * large it is. Time passes only through the second argument of `update`, so long waits cost
 * nothing and calls go in rising time order. A call returns a value only when the lead changes, so
 * the timing tests feed up to one step before the expected moment and make the deciding call
 * themselves.
 */
#include "audio_engine/echo_lead.hpp"

#include <gtest/gtest.h>

namespace {

using audio_engine::echo_lead::LeadController;
using audio_engine::echo_lead::LeadInput;

// Feeds the same input every 250 ms from `from` to `to` seconds; returns the
// last change made.
std::optional<double> feed(LeadController& c, const LeadInput& in, double from, double to) {
    std::optional<double> last;
    for (double t = from; t <= to + 1e-9; t += 0.25) {
        // Later changes overwrite earlier ones, so `nullopt` means that no call in the whole span
        // changed the lead.
        if (auto change = c.update(in, t)) last = change;
    }
    return last;
}

TEST(LeadController, LeadsByTheExcessOfLatencyOverLagOnceActiveForThreeSeconds) {
    LeadController c(10.0);
    const LeadInput in{.lag_ms = 40.0, .capture_latency_ms = 30.0, .active = true};
    EXPECT_EQ(feed(c, in, 0.0, 2.75), std::nullopt);
    EXPECT_EQ(c.update(in, 3.0), 18.0);  // 10 − (30 + 2 − 40)
    EXPECT_EQ(c.excess_ms(), -8.0);
}

TEST(LeadController, DoesNotRaiseTheLeadForALagAboveNinetyMilliseconds) {
    LeadController c(10.0);
    // By the formula of the first test this lag would give 10 − (30 + 2 − 95) = 73.
    EXPECT_EQ(feed(c, {.lag_ms = 95.0, .capture_latency_ms = 30.0, .active = true}, 0.0, 10.0), std::nullopt);
    EXPECT_EQ(c.lead_ms(), 0.0);
}

TEST(LeadController, LowersTheLeadOnlySixSecondsAfterTheLastChange) {
    LeadController c(10.0);
    ASSERT_EQ(feed(c, {.lag_ms = 40.0, .capture_latency_ms = 30.0, .active = true}, 0.0, 3.0), 18.0);
    // The excess grows by 20 ms: the lead must come down to 4 + 10 − 12 = 2.
    const LeadInput later{.lag_ms = 20.0, .capture_latency_ms = 30.0, .active = true};
    EXPECT_EQ(feed(c, later, 3.25, 8.75), std::nullopt);
    EXPECT_EQ(c.update(later, 9.0), 2.0);
}

TEST(LeadController, UsesTheCancellersDelayWithoutAMeasuredExcess) {
    LeadController c(10.0);
    const LeadInput in{.delay_ms = 4.0, .active = true, .found = true};
    // Active for 3 s, then the delay held as a candidate for 4 s.
    EXPECT_EQ(feed(c, in, 0.0, 6.75), std::nullopt);
    EXPECT_EQ(c.update(in, 7.0), 6.0);  // min(10 + 0 − 4, 25)
}

TEST(LeadController, FallsBackToNoLeadAfterThirtySecondsInactive) {
    LeadController c(10.0);
    ASSERT_EQ(feed(c, {.lag_ms = 40.0, .capture_latency_ms = 30.0, .active = true}, 0.0, 3.0), 18.0);
    const LeadInput off{};
    // The 30 s count from the first inactive update: 3.25 + 30 = 33.25.
    EXPECT_EQ(feed(c, off, 3.25, 33.0), std::nullopt);
    EXPECT_EQ(c.update(off, 33.25), 0.0);
}

TEST(LeadController, AHoldAllowsOnlyPullBacks) {
    LeadController c(10.0);
    c.hold(0.0);
    // Without the hold this input changes the lead at 3.0.
    EXPECT_EQ(feed(c, {.lag_ms = 40.0, .capture_latency_ms = 30.0, .active = true}, 0.0, 4.75), std::nullopt);
    EXPECT_EQ(c.update({.lag_ms = 40.0, .capture_latency_ms = 30.0, .active = true}, 5.0), 18.0);
}

}  // namespace
