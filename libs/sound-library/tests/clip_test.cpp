/*
 * Checks how ClipPlayer loops a clip: the length of its fade, the crossfade at each seam,
 * independence from block sizes, the empty clip and freedom from allocation. The tests feed clips
 * of known samples through render and compare the output with the clip itself or with a second
 * player.
 */
#include "sound_library/clip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

namespace {

using sound_library::Clip;
using sound_library::clip::ClipPlayer;

// Values run from 1/n up to 1, so no sample is zero and a wrong index shows up as a wrong value.
Clip ramp_clip(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) / static_cast<float>(n);
    return std::make_shared<const std::vector<float>>(std::move(v));
}

TEST(ClipPlayer, FadeLengthIsAQuarterOfAShortClipAndAtMost50Ms) {
    struct Case {
        std::size_t len;
        std::uint64_t fade;
    };
    // The division rounds down: 3 / 4 is 0 and 9599 / 4 is 2399. For 100000 a quarter would be
    // 25000, so the cap of 2400 applies.
    for (const Case& c : {Case{3, 0}, Case{9600, 2400}, Case{9599, 2399}, Case{100000, 2400}}) {
        EXPECT_EQ(ClipPlayer(ramp_clip(c.len)).fade_len(), c.fade) << c.len;
    }
}

TEST(ClipPlayer, ShortClipLoopsPlainly) {
    ClipPlayer p(std::make_shared<const std::vector<float>>(std::vector<float>{1.0f, 2.0f, 3.0f}));
    std::vector<float> out(8);
    EXPECT_TRUE(p.render(out));
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2}));
}

TEST(ClipPlayer, LaterPassesStartWithAnEqualPowerCrossfade) {
    const std::size_t len = 100000;
    const Clip clip = ramp_clip(len);
    ClipPlayer p(clip);
    // One pass is 100000 - 2400 samples, because the last 2400 are heard only mixed into the head
    // of the next pass.
    std::vector<float> first(97600);
    p.render(first);
    EXPECT_EQ(std::vector(first.begin(), first.begin() + 100),
              std::vector(clip->begin(), clip->begin() + 100));
    EXPECT_EQ(first.back(), (*clip)[97599]);
    EXPECT_TRUE(p.wrapped());
    EXPECT_EQ(p.position(), 0u);

    std::vector<float> second(97600);
    p.render(second);
    const float fade = 2400.0f;
    // The fade angle is taken at the middle of a sample: (0 + 0.5) / 2400 of a quarter turn for
    // the first one.
    const float t0 = std::numbers::pi_v<float> / (4.0f * fade);
    EXPECT_FLOAT_EQ(second[0], std::sin(t0) * (*clip)[0] + std::cos(t0) * (*clip)[len - 2400]);
    // Past the crossfade the head plays plain again, and every pass repeats.
    EXPECT_EQ(second[2400], (*clip)[2400]);
    std::vector<float> third(97600);
    p.render(third);
    EXPECT_EQ(second, third);
    // Equal power: at the middle of the fade both sides weigh cos(pi/4).
    const float mid = std::sin((1199.5f / fade) * std::numbers::pi_v<float> / 2);
    EXPECT_NEAR(mid, std::sqrt(0.5f), 1e-3f);
}

TEST(ClipPlayer, OutputDoesNotDependOnBlockSizes) {
    const Clip clip = ramp_clip(5000);
    ClipPlayer whole(clip);
    ClipPlayer pieces(clip);
    std::vector<float> a(20000);
    std::vector<float> b(20000);
    whole.render(a);
    // Sizes run 1, 4, 13, 40, 121 and so on, at most 1777. The step adds the size just rendered to
    // pos before computing the next one.
    for (std::size_t pos = 0, n = 1; pos < b.size(); pos += n, n = n * 3 % 1777 + 1) {
        n = std::min(n, b.size() - pos);
        pieces.render(std::span(b).subspan(pos, n));
    }
    EXPECT_EQ(a, b);
}

TEST(ClipPlayer, EmptyClipWritesSilenceAndEnds) {
    ClipPlayer p(std::make_shared<const std::vector<float>>());
    // Prefilled with ones, so the zeros expected below must have been written by render.
    std::vector<float> out(16, 1.0f);
    EXPECT_FALSE(p.render(out));
    EXPECT_EQ(out, std::vector<float>(16, 0.0f));
}

TEST(ClipPlayer, RendersWithoutAllocating) {
    ClipPlayer p(ramp_clip(3000));
    std::vector<float> hop(480);
    vlmx::testing::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) p.render(hop);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
