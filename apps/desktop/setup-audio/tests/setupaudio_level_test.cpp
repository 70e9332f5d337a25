/*
 * Feeds hops of constant value to a level meter and checks the readings that come back. A hop
 * yields an empty result until the fifth completes a window, so the tests count hops to know which
 * window a reading covers. A separate table checks the decibel helpers at their floor.
 */
#include <gtest/gtest.h>

#include <vector>

#include "setup_audio/setupaudio_level.hpp"

using setupaudio::LevelMeter;

namespace {

// With all 480 samples equal, a hop's peak is the value's magnitude and its mean square is the
// value squared.
std::vector<float> hop(float value) { return std::vector<float>(480, value); }

}  // namespace

TEST(LevelMeter, EveryFifthHopGivesOneReadingOfPeakAndEnergy) {
    LevelMeter meter;
    int readings = 0;
    for (int i = 1; i <= 10; ++i) {
        // The quieter hops are negative, and their squares still add energy. Hops 1 to 5 average
        // 0.175 (about -7.57 dB) and hops 6 to 10 average 0.1375 (about -8.62 dB), so energy
        // carried over between windows would show.
        auto reading = meter.add(hop(i % 2 ? 0.5f : -0.25f));
        if (i % 5 != 0) {
            EXPECT_FALSE(reading) << "hop " << i;
            continue;
        }
        ASSERT_TRUE(reading) << "hop " << i;
        ++readings;
        EXPECT_NEAR(reading->peak_db, -6.0206, 1e-3);
        // Three hops at 0.5 and two at 0.25 (or the other way round).
        const double mean = i == 5 ? (3 * 0.25 + 2 * 0.0625) / 5 : (2 * 0.25 + 3 * 0.0625) / 5;
        EXPECT_NEAR(reading->rms_db, 10.0 * std::log10(mean), 1e-3);
        EXPECT_TRUE(reading->speech);
    }
    EXPECT_EQ(readings, 2);
}

TEST(LevelMeter, SpeechHangsOnFor300msAfterTheLastLoudHop) {
    LevelMeter meter;
    std::vector<bool> speech;
    (void)meter.add(hop(0.1f));
    for (int i = 0; i < 49; ++i) {
        if (auto reading = meter.add(hop(0.0f))) speech.push_back(reading->speech);
    }
    // The loud hop sets 14400 samples of hang: 29 quiet hops still count,
    // the 30th does not; readings cover hops 1-5, 6-10, ... 46-50.
    EXPECT_EQ(speech, (std::vector<bool>{true, true, true, true, true, true, false, false, false, false}));
}

TEST(LevelMeter, SilenceReadsAsTheFloor) {
    LevelMeter meter;
    std::optional<setupaudio::LevelEvent> reading;
    for (int i = 0; i < 5; ++i) reading = meter.add(hop(0.0f));
    ASSERT_TRUE(reading);
    EXPECT_EQ(*reading, (setupaudio::LevelEvent{-120.0, -120.0, false}));
}

struct DbCase {
    const char* name;
    double got;
    double want;
};

class Decibels : public testing::TestWithParam<DbCase> {};

TEST_P(Decibels, ClampAtTheFloor) { EXPECT_NEAR(GetParam().got, GetParam().want, 1e-6) << GetParam().name; }

INSTANTIATE_TEST_SUITE_P(Levels, Decibels,
                         testing::Values(DbCase{"full_scale", setupaudio::peak_db(1.0f), 0.0},
                                         DbCase{"at_the_threshold", setupaudio::peak_db(1e-6f), -120.0},
                                         DbCase{"just_above", setupaudio::peak_db(1e-5f), -100.0},
                                         DbCase{"no_samples", setupaudio::rms_db(0.0, 0), -120.0},
                                         DbCase{"rms_below_threshold", setupaudio::rms_db(1e-13, 1), -120.0},
                                         DbCase{"rms_of_a_half", setupaudio::rms_db(0.25 * 480, 480),
                                                -6.020599913}),
                         [](const auto& info) { return std::string(info.param.name); });
