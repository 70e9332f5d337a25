#include "voice_enhancement/level_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

namespace lm = voice_enhancement::level_math;

// The library functions are the reference; the compressor's own versions must
// agree far below anything that survives the conversion to float.
TEST(LevelMath, LevelAgreesWithTheLibraryLogarithm) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> decades(-12.0, 12.0);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const double a = std::pow(10.0, decades(rng));
        worst = std::max(worst, std::abs(lm::level_db(a) - 20.0 * std::log10(a)));
    }
    // Powers of two and their neighbours sit at the ends of the series' range.
    for (int e = -40; e <= 40; ++e) {
        for (const double a : {std::ldexp(1.0, e), std::nextafter(std::ldexp(1.0, e), 0.0),
                               std::ldexp(1.4142135623730951, e)}) {
            worst = std::max(worst, std::abs(lm::level_db(a) - 20.0 * std::log10(a)));
        }
    }
    EXPECT_LT(worst, 1e-12);
}

TEST(LevelMath, LevelOfSilenceIsFiniteAndFarBelowAnyThreshold) {
    for (const double a : {0.0, 1e-310, 4.9e-324}) {
        const double level = lm::level_db(a);
        EXPECT_TRUE(std::isfinite(level)) << a;
        EXPECT_LT(level, -6000.0) << a;
    }
}

TEST(LevelMath, ExpAgreesWithTheLibraryExp) {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> wide(-700.0, 700.0);
    std::uniform_real_distribution<double> gains(-15.0, 3.0);  // the compressor's usual range
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        for (const double y : {wide(rng), gains(rng)}) {
            worst = std::max(worst, std::abs(lm::exp(y) / std::exp(y) - 1.0));
        }
    }
    EXPECT_LT(worst, 1e-14);
    EXPECT_EQ(lm::exp(0.0), 1.0);  // unity gain stays exactly unity
}

}  // namespace
