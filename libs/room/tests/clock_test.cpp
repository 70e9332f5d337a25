#include "room/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace room::clock {
namespace {

TEST(PiController, GainsFollowTheConfigurationAndTheRate) {
    const PiController pi(PiConfig{}, 16000);
    const double omega = 2.0 * 3.141592653589793 * 0.05;
    EXPECT_NEAR(pi.kp, 2.0 * omega / 16000.0, 1e-15);
    EXPECT_NEAR(pi.ki, omega * omega / 16000.0, 1e-15);
    EXPECT_NEAR(pi.alpha, 1.0 - std::exp(-0.01), 1e-15);
    EXPECT_DOUBLE_EQ(pi.output_limit, 0.005);
    EXPECT_DOUBLE_EQ(pi.integral_limit, 0.005);
}

TEST(PiController, DepthAboveTheSetpointLowersTheRatioWithinTheLimit) {
    PiController pi(PiConfig{}, 16000);
    pi.restart(320.0);
    double previous = 0.0;
    for (int i = 0; i < 500; ++i) {
        const double out = pi.update(800.0);
        EXPECT_LE(out, previous) << "the correction grows steadily while the error persists";
        previous = out;
    }
    EXPECT_LT(previous, 0.0);
    // A huge persistent error saturates the output and the integral at the limit, never beyond.
    for (int i = 0; i < 20000; ++i) pi.update(1e7);
    EXPECT_DOUBLE_EQ(pi.output, -0.005);
    EXPECT_DOUBLE_EQ(pi.integral, -0.005);
    for (int i = 0; i < 20000; ++i) pi.update(-1e7);
    EXPECT_DOUBLE_EQ(pi.output, 0.005);
}

// Probe exchanges against a host whose clock runs `ppm` fast, one every second,
// with a fixed one-way delay of 2 ms and 100 µs of host processing.
void exchange(ClockSync& sync, double ppm, std::uint64_t t0, std::uint64_t extra_delay = 0) {
    const auto host = [&](std::uint64_t t) {
        return static_cast<std::uint64_t>(std::llround(static_cast<double>(t) * (1.0 + ppm * 1e-6))) + 50'000;
    };
    const std::uint64_t t1 = host(t0 + 2000 + extra_delay);
    const std::uint64_t t2 = t1 + 100;
    const std::uint64_t t3 = t0 + 4100 + extra_delay;
    sync.record_reply(t0, t1, t2, t3);
}

TEST(ClockSync, EstimatesTheHostsSkewFromTheBestReplyOfEachWindow) {
    struct Case {
        double ppm;
        std::size_t exchanges;  // one per second
        double expected;
        double tolerance;
    };
    // Windows close every 4 s: 17 s give four closed windows plus the open one
    // (five samples); 13 s give four samples, too few for a fit.
    for (const Case c : {Case{1000.0, 17, 1000.0, 5.0}, Case{-250.0, 17, -250.0, 5.0},
                         Case{1000.0, 13, 0.0, 0.0}, Case{300.0, 120, 300.0, 2.0}}) {
        ClockSync sync;
        for (std::size_t s = 0; s < c.exchanges; ++s) {
            // Every other reply is delayed by 3 ms on the way back and there: the
            // window keeps the lowest round trip, so the delayed ones do not count.
            exchange(sync, c.ppm, 1'000'000 + s * 1'000'000, s % 2 == 1 ? 3000 : 0);
        }
        EXPECT_EQ(sync.replies(), c.exchanges);
        EXPECT_NEAR(sync.skew_ppm(), c.expected, c.tolerance) << c.ppm << " ppm, " << c.exchanges << " s";
    }
}

TEST(ClockSync, IgnoresAReplyWhoseHostTimeExceedsTheRoundTrip) {
    ClockSync sync;
    sync.record_reply(1000, 5000, 9000, 2000);  // 1 ms round trip, 4 ms at the host
    EXPECT_EQ(sync.replies(), 0u);
    sync.record_reply(1000, 5000, 5500, 2000);
    EXPECT_EQ(sync.replies(), 1u);
}

}  // namespace
}  // namespace room::clock
