#include "room/floor.hpp"

#include "vlmx/testing/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>

namespace room::floor {
namespace {

using Inputs = std::array<FloorInput, FloorController::kNodes>;

FloorInput talker(float level_db) { return FloorInput{level_db, -70.0f, 0.3f, true, true, false}; }
FloorInput silent() { return FloorInput{-70.0f, -70.0f, 0.3f, true, false, false}; }

Inputs all_silent() {
    Inputs in;
    in.fill(silent());
    return in;
}

std::uint32_t mask(std::uint32_t decision) { return decision & 0xFF; }

TEST(FloorController, ASingleTalkerOpensOnItsThirdFrameAndClosesAfterFortySilentOnes) {
    FloorController fc;
    Inputs in = all_silent();
    in[3] = talker(-30.0f);
    EXPECT_EQ(mask(fc.update(in)), 0u);
    EXPECT_EQ(mask(fc.update(in)), 0u);
    const std::uint32_t d = fc.update(in);
    EXPECT_EQ(mask(d), 1u << 3);
    EXPECT_NE(d & FloorController::kChanged, 0u);
    EXPECT_EQ((d >> 16) & 0xFF, 1u);
    in[3] = silent();
    for (int i = 1; i < 40; ++i) EXPECT_EQ(mask(fc.update(in)), 1u << 3) << i;
    EXPECT_EQ(mask(fc.update(in)), 0u);
}

TEST(FloorController, ANeighbourSixDecibelsLowerStaysClosedAndTheCouplingIsLearnt) {
    FloorController fc;
    Inputs in = all_silent();
    in[0] = talker(-30.0f);
    in[1] = talker(-36.0f);
    for (int i = 0; i < 3; ++i) fc.update(in);
    EXPECT_TRUE(fc.node(0).open);
    EXPECT_NEAR(fc.node(1).lead, 0.0f, 1e-4f);
    for (int i = 0; i < 18; ++i) fc.update(in);
    EXPECT_FLOAT_EQ(fc.coupling(0, 1), 6.0f);  // node 0 open for 18 updates: not yet learning
    for (int i = 0; i < 40; ++i) {
        in[1] = talker(i % 2 == 0 ? -40.0f : -38.0f);  // heard 8..10 dB lower: the coupling rises slowly
        EXPECT_EQ(mask(fc.update(in)), 1u);
    }
    EXPECT_GT(fc.coupling(0, 1), 6.0f);
    EXPECT_LT(fc.coupling(0, 1), 6.5f);
    in[1] = talker(-33.0f);  // only 3 dB lower: the coupling falls fast toward it
    fc.update(in);
    EXPECT_NEAR(fc.coupling(0, 1), 6.0f + (3.0f - 6.0f) * 0.3f, 0.2f);
    EXPECT_FALSE(fc.node(1).open);
}

TEST(FloorController, AFourthTalkerIsRefusedWhileThreeAreOpen) {
    FloorController fc;
    Inputs in = all_silent();
    // Each newcomer is well above the others (beyond the same-talker window).
    const float levels[] = {-50.0f, -35.0f, -20.0f, -5.0f};
    std::uint32_t d = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        in[k] = talker(levels[k]);
        for (int i = 0; i < 3; ++i) d = fc.update(in);
    }
    for (int i = 0; i < 5; ++i) d = fc.update(in);
    EXPECT_EQ(mask(d), 0b0111u);
    EXPECT_GE(fc.node(3).hold, 3u);
    EXPECT_FALSE(fc.node(3).open);
    EXPECT_EQ(fc.opens(), 3u);
}

TEST(FloorController, TheLaterOfTwoOpenMicrophonesHearingOneTalkerCloses) {
    FloorController fc;
    Inputs in = all_silent();
    // One voice, heard 2 dB quieter at node 1: node 1 keeps a 4 dB lead over
    // the default coupling but is suspect as the same talker, so it opens only
    // once its lead has held 40 updates. Its SNR stays under 10 dB, so the
    // coupling is not learnt (which would take that lead away).
    std::uint64_t opened = 0, closed = 0;
    for (std::uint64_t u = 1; u <= 80 && closed == 0; ++u) {
        const float level = -30.0f + 3.0f * std::sin(0.7f * static_cast<float>(u));
        in[0] = talker(level);
        in[1] = FloorInput{level - 2.0f, level - 11.5f, 0.3f, true, true, false};
        fc.update(in);
        ASSERT_TRUE(fc.node(0).open || u < 3) << u;
        if (opened == 0 && fc.node(1).open) opened = u;
        if (opened != 0 && !fc.node(1).open) closed = u;
    }
    EXPECT_EQ(opened, 40u);
    EXPECT_EQ(closed, 49u) << "ten updates as a correlated duplicate";
    EXPECT_TRUE(fc.node(0).open);
    EXPECT_EQ(fc.node(1).duplicate_count, 0u);
}

TEST(FloorController, ADisconnectedNodeClosesAtOnceAndTheChangeCountWraps) {
    FloorController fc;
    Inputs in = all_silent();
    std::uint32_t d = 0;
    for (int cycle = 0; cycle < 128; ++cycle) {
        in[5] = talker(-30.0f);
        for (int i = 0; i < 3; ++i) d = fc.update(in);
        ASSERT_EQ(mask(d), 1u << 5);
        in[5].fresh = false;
        d = fc.update(in);
        ASSERT_EQ(mask(d), 0u) << "closed in the update it went stale";
        ASSERT_NE(d & FloorController::kChanged, 0u);
        ASSERT_EQ((d >> 16) & 0xFF, static_cast<std::uint32_t>((2 * cycle + 2) % 256));
    }
    EXPECT_EQ((d >> 16) & 0xFF, 0u);
    d = fc.update(in);
    EXPECT_EQ(d & FloorController::kChanged, 0u);
}

}  // namespace
}  // namespace room::floor

namespace room::floor {
namespace {

TEST(FloorController, AllocatesNothingPerUpdate) {
    FloorController fc;
    Inputs in = all_silent();
    vlmx::testing::AllocationScope scope;
    for (int i = 0; i < 500; ++i) {
        for (std::size_t n = 0; n < 5; ++n) in[n] = talker(-30.0f - static_cast<float>((i + n * 3) % 7));
        fc.update(in);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace room::floor
