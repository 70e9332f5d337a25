#include "room/automixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace room::automixer {
namespace {

constexpr std::size_t kFrame = 160;

using Inputs = std::array<std::optional<std::span<const float>>, kNodes>;

// A deterministic noise frame of the given RMS (every node the same, so equal talkers are exactly equal).
const std::vector<float>& noise(float rms) {
    static std::vector<float> unit = [] {
        std::vector<float> v(kFrame);
        std::uint32_t s = 12345;
        double sum = 0.0;
        for (float& x : v) {
            s = s * 1664525u + 1013904223u;
            x = static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
            sum += x * x;
        }
        const auto k = static_cast<float>(1.0 / std::sqrt(sum / kFrame));
        for (float& x : v) x *= k;
        return v;
    }();
    static std::vector<float> scaled;
    scaled = unit;
    for (float& x : scaled) x *= rms;
    return scaled;
}

struct MixCase {
    const char* name;
    std::vector<int> talkers;  // nodes given a loud frame; node 0 always has a silent one otherwise
    std::vector<int> present;  // further nodes with a silent frame
    int node;                  // the node whose gains are checked
    std::vector<float> gains;  // after hops 1, 2, 3, …
    float target;
};

class Mix : public testing::TestWithParam<MixCase> {};

TEST_P(Mix, GainsFollowTheSharesWithTheAttackCoefficient) {
    const MixCase& c = GetParam();
    Automixer mix(AutomixSettings{.frame = kFrame});
    const std::vector<float> loud = noise(0.1f);
    const std::vector<float> silent(kFrame, 0.0f);
    std::vector<float> out(kFrame);
    for (std::size_t hop = 0; hop < c.gains.size(); ++hop) {
        Inputs in{};
        in[0] = std::span<const float>(silent);
        for (int n : c.present) in[n] = std::span<const float>(silent);
        for (int n : c.talkers) in[n] = std::span<const float>(loud);
        mix.process(in, out, kFrame);
        EXPECT_NEAR(mix.gain(c.node), c.gains[hop], 5e-4f) << "hop " << hop + 1;
    }
    EXPECT_NEAR(mix.target(c.node), c.target, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, Mix,
    testing::Values(
        // Nobody speaks and nobody did: the host microphone alone takes the whole share.
        MixCase{"hostAlone", {}, {}, 0, {0.632f, 0.865f, 0.950f}, 1.0f},
        // Two equal talkers get half each: sqrt(0.5) = 0.707 reached from 0 through 0.447.
        MixCase{"equalTalkers", {1, 2}, {}, 1, {0.4470f, 0.6114f, 0.6719f, 0.6942f, 0.7024f, 0.7054f}, 0.5f},
        // Their silent host microphone falls to the minimum gain.
        MixCase{"silentHostBesideTalkers", {1, 2}, {}, 0, {0.001f * 0.632f, 0.001f * 0.865f}, 0.0f},
        // Silent members present with the host share equally.
        MixCase{"threeSilentShare", {}, {3, 5}, 3, {0.632f * 0.5774f}, 1.0f / 3.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Automixer, LastSharesHoldThroughAPauseAndAMissingInputLosesItsState) {
    Automixer mix(AutomixSettings{.frame = kFrame});
    const std::vector<float> loud = noise(0.1f), silent(kFrame, 0.0f);
    std::vector<float> out(kFrame);
    Inputs in{};
    in[0] = std::span<const float>(silent);
    in[4] = std::span<const float>(loud);
    for (int i = 0; i < 20; ++i) mix.process(in, out, kFrame);
    ASSERT_FLOAT_EQ(mix.target(4), 1.0f);
    in[4] = std::span<const float>(silent);
    for (int i = 0; i < 50; ++i) mix.process(in, out, kFrame);
    EXPECT_FLOAT_EQ(mix.target(4), 1.0f) << "the talker keeps the room through the pause";
    EXPECT_FLOAT_EQ(mix.target(0), 0.0f);
    in[4].reset();
    mix.process(in, out, kFrame);
    EXPECT_FALSE(mix.active(4));
    EXPECT_EQ(mix.gain(4), 0.0f);
    EXPECT_EQ(mix.target(4), 0.0f);
}

TEST(Automixer, TheSoftLimitKeepsTheMixBelowOne) {
    struct Case {
        float in, out;
    };
    for (const Case c : {Case{2.0f, 0.991667f}, Case{-2.0f, -0.991667f}, Case{0.9f, 0.9f}, Case{0.5f, 0.5f},
                         Case{1.0f, 0.95f}, Case{100.0f, 0.99990f}}) {
        EXPECT_NEAR(Automixer::soft_limit(c.in), c.out, 1e-5f) << c.in;
    }
    // Through the mixer: two inputs at 1.0 with full gains sum to about 2.
    Automixer mix(AutomixSettings{.frame = kFrame});
    const std::vector<float> ones(kFrame, 1.0f);
    std::vector<float> out(kFrame);
    Inputs in{};
    in[1] = in[2] = std::span<const float>(ones);
    for (int i = 0; i < 100; ++i) mix.process(in, out, kFrame);
    for (float y : out) EXPECT_LT(y, 1.0f);
}

}  // namespace
}  // namespace room::automixer
