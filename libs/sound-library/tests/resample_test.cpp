/*
 * Checks the FFT resampler against signals whose correct result at 48 kHz can be calculated:
 * sines, single impulses and plain lengths, plus the rate pairs that create must refuse. Each case
 * builds its resampler through create, which yields either a converter or an error text, and then
 * passes a whole signal to convert in one call.
 */
#include "sound_library/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sound_library::resample::FftResampler;

std::vector<float> sine(double freq, double rate, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * i / rate));
    return v;
}

struct RateCase {
    const char* name;
    std::uint32_t rate;
    double freq;
};

class Resample : public testing::TestWithParam<RateCase> {};

TEST_P(Resample, MatchesTheIdealSignalWithoutDelay) {
    const RateCase& c = GetParam();
    auto r = FftResampler::create(c.rate, 48000);
    ASSERT_TRUE(r) << r.error();
    const std::size_t n = c.rate;  // one second
    const std::vector<float> out = r->convert(sine(c.freq, c.rate, n));
    // Stops the test on a wrong length, because the loop below indexes out up to 45999.
    ASSERT_EQ(out.size(), 48000u);
    const std::vector<float> ideal = sine(c.freq, 48000, 48000);
    double worst = 0.0;
    // Compares index by index, so a delay counts as error too: one frame of shift at 1 kHz already
    // gives about 0.065. The 2000 frames at each end are left out, as the sine is cut off abruptly
    // there.
    for (std::size_t i = 2000; i < 46000; ++i) worst = std::max(worst, double(std::abs(out[i] - ideal[i])));
    EXPECT_LT(worst, 5e-4) << worst;  // -60 dB below the signal
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Resample,
    testing::Values(RateCase{"r44100", 44100, 1000.0}, RateCase{"r22050", 22050, 3000.0},
                    RateCase{"r8000", 8000, 440.0}, RateCase{"r96000", 96000, 1000.0},
                    RateCase{"r32000", 32000, 5000.0}, RateCase{"r11025", 11025, 300.0},
                    // 144 kHz gives an odd output block (255:85), 7.35 kHz blocks of 245:1600.
                    RateCase{"r144000", 144000, 2000.0}, RateCase{"r7350", 7350, 700.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resample, ImpulseLandsOnItsTimeAtTheNewRate) {
    auto r = FftResampler::create(44100, 48000);
    ASSERT_TRUE(r);
    // Every block boundary position, and one inside a block.
    for (std::size_t at : {0u, 3u * 294u, 4410u, 4411u}) {
        std::vector<float> in(8820, 0.0f);
        in[at] = 1.0f;
        const std::vector<float> out = r->convert(in);
        const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
        // Frame 882 belongs at 960 exactly, but 4411 at about 4801.09, so the peak may sit up to
        // half a frame away, which means on the nearest output frame.
        const double want = double(at) * 48000.0 / 44100.0;
        EXPECT_LE(std::abs(double(peak) - want), 0.5) << at;
    }
}

TEST(Resample, LengthIsTheRoundedUpRatio) {
    struct Case {
        std::uint32_t rate;
        std::size_t n;
        std::size_t want;
    };
    // One frame at 22050 Hz makes 2.18 frames and rounds up to 3, three at 96 kHz make 1.5 and
    // round up to 2, and empty input stays empty.
    for (const Case& c : {Case{44100, 44100, 48000}, Case{22050, 1, 3}, Case{96000, 3, 2},
                          Case{8000, 1000, 6000}, Case{44100, 0, 0}}) {
        auto r = FftResampler::create(c.rate, 48000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->convert(std::vector<float>(c.n, 0.1f)).size(), c.want) << c.rate << " " << c.n;
    }
}

TEST(Resample, RefusesRatesItCannotServe) {
    EXPECT_EQ(FftResampler::create(0, 48000).error(), "sample rates must be positive");
    auto awkward = FftResampler::create(44101, 48000);
    ASSERT_FALSE(awkward);
    EXPECT_EQ(awkward.error(), "the ratio 44101:48000 needs transforms with a prime factor of 44101");
    // Small prime factors, but blocks of 16.8 million frames.
    auto huge = FftResampler::create(16'777'217, 48000);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "the ratio 16777217:48000 needs input blocks of 16777217 frames");
    // A high rate alone is no reason to refuse: 768000:48000 reduces to 16:1.
    EXPECT_TRUE(FftResampler::create(768'000, 48000)) << "the highest rate in use";
}

}  // namespace
