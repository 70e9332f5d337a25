/*
 * Pins down the noise generator from four sides: the exact opening samples per seed and colour,
 * the state a seed turns into, independence from how a caller slices its blocks, and rendering
 * without heap use. The opening samples come from a table that one parameterised test walks
 * through, while the other tests build their own generators. Each generator starts fresh from a
 * seed and a colour, so no test relies on another having run.
 */
#include "sound_library/noise.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

namespace {

using sound_library::noise::NoiseColor;
using sound_library::noise::NoiseGenerator;

// One row of the table. The name becomes part of the test's name, so it must be unique within the
// table and hold only letters, digits and underscores.
struct FirstSamples {
    const char* name;
    std::uint32_t seed;
    NoiseColor color;
    std::array<float, 4> want;
};

class NoiseStart : public testing::TestWithParam<FirstSamples> {};

TEST_P(NoiseStart, FirstSamplesArePinned) {
    NoiseGenerator g(GetParam().seed, GetParam().color);
    std::array<float, 4> got{};
    EXPECT_TRUE(g.render(got));
    // Exact float equality, with no tolerance: a change in seeding, filtering or rounding that
    // alters even the last bit of a sample fails here.
    EXPECT_EQ(got, GetParam().want);
}

// Seeds 0 and 1 run in all three colours. The largest seed runs in white only and covers the
// wrap-around in seeding.
INSTANTIATE_TEST_SUITE_P(Seeds, NoiseStart,
                         testing::Values(FirstSamples{"seed0_white",
                                                      0,
                                                      NoiseColor::White,
                                                      {-0.1729782074689865f, -0.16755138337612152f,
                                                       0.040275800973176956f, -0.14821995794773102f}},
                                         FirstSamples{"seed0_pink",
                                                      0,
                                                      NoiseColor::Pink,
                                                      {-0.09321896731853485f, -0.14519326388835907f,
                                                       -0.06873606890439987f, -0.13527898490428925f}},
                                         FirstSamples{"seed0_brown",
                                                      0,
                                                      NoiseColor::Brown,
                                                      {-0.03411335125565529f, -0.06648758053779602f,
                                                       -0.057241037487983704f, -0.08534939587116241f}},
                                         FirstSamples{"seed1_white",
                                                      1,
                                                      NoiseColor::White,
                                                      {-0.1729564368724823f, -0.16218461096286774f,
                                                       -0.11677898466587067f, -0.03838900476694107f}},
                                         FirstSamples{"seed1_pink",
                                                      1,
                                                      NoiseColor::Pink,
                                                      {-0.09320724010467529f, -0.14229418337345123f,
                                                       -0.1516658365726471f, -0.12477543950080872f}},
                                         FirstSamples{"seed1_brown",
                                                      1,
                                                      NoiseColor::Brown,
                                                      {-0.03410905972123146f, -0.06542497873306274f,
                                                       -0.08717232942581177f, -0.09303384274244308f}},
                                         FirstSamples{"seed_max_white",
                                                      4294967295u,
                                                      NoiseColor::White,
                                                      {-0.0634586364030838f, 0.12999460101127625f,
                                                       -0.005778147839009762f, -0.17095334827899933f}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected state is the seed plus one: 0 gives 1 and 41 gives 42. For 4294967295 the 32-bit
// sum wraps to 0, and the fixed value 0x9E3779B9 takes its place.
TEST(NoiseGenerator, StateIsNeverZero) {
    EXPECT_EQ(NoiseGenerator(0, NoiseColor::White).state(), 1u);
    EXPECT_EQ(NoiseGenerator(41, NoiseColor::Pink).state(), 42u);
    EXPECT_EQ(NoiseGenerator(4294967295u, NoiseColor::Brown).state(), 0x9E3779B9u);
}

TEST(NoiseGenerator, SequenceDoesNotDependOnBlockSizes) {
    for (NoiseColor color : {NoiseColor::White, NoiseColor::Pink, NoiseColor::Brown}) {
        NoiseGenerator whole(7, color);
        NoiseGenerator pieces(7, color);
        std::vector<float> a(1000);
        std::vector<float> b(1000);
        whole.render(a);
        std::size_t pos = 0;
        // The sizes add up to exactly 1000, with pos going 1, 1, 38, 518, 520, 1000. The empty
        // block must succeed and leave the sequence where it was.
        for (std::size_t n : {1u, 0u, 37u, 480u, 2u, 480u}) {
            // Keeps subspan within the buffer, whose bounds it doesn't check, should the list of
            // sizes ever add up to more.
            n = std::min(n, b.size() - pos);
            EXPECT_TRUE(pieces.render(std::span(b).subspan(pos, n)));
            pos += n;
        }
        EXPECT_EQ(a, b) << int(color);
    }
}

TEST(NoiseGenerator, RendersWithoutAllocating) {
    NoiseGenerator g(3, NoiseColor::Pink);
    // Generator and buffer are built before the scope opens, so their own allocations stay out of
    // the count.
    std::vector<float> hop(480);
    vlmx::testing::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) g.render(hop);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
