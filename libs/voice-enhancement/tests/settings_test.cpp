/*
 * Checks the limits of the voice settings with one table of single-field cases and one test that
 * spoils every float at once. Each case starts from default settings, changes a field through a
 * member pointer and compares the validated copy exactly. Expected values are written out as
 * numbers, so changing a range or a default in the code has to be matched here.
 */
#include "voice_enhancement/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using voice_enhancement::settings::VoiceSettings;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct FieldCase {
    const char* name;
    // A member pointer lets one test body read and write whichever field the case names.
    float VoiceSettings::*field;
    float given;
    float want;
};

class Validated : public testing::TestWithParam<FieldCase> {};

TEST_P(Validated, LimitsTheFieldAndLeavesTheOthers) {
    const FieldCase& c = GetParam();
    VoiceSettings s;
    s.*c.field = c.given;
    const VoiceSettings v = s.validated();
    EXPECT_EQ(v.*c.field, c.want);
    VoiceSettings rest = v;
    // Puts the default back into the tested field, so one comparison of whole records shows that
    // no other field moved. For mid_q given as 11, v holds 10; rest gets 1 again and must equal
    // the defaults.
    rest.*c.field = VoiceSettings{}.*c.field;
    EXPECT_EQ(rest, VoiceSettings{});
}

// The cases cover values below and above a range, NaN, which takes the default, and infinities,
// which take the nearer bound. The last case lies just inside its range and must come back
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Fields, Validated,
    testing::Values(FieldCase{"mid_q_low", &VoiceSettings::mid_q, 0.01f, 0.1f},
                    FieldCase{"mid_q_high", &VoiceSettings::mid_q, 11.0f, 10.0f},
                    FieldCase{"threshold_nan", &VoiceSettings::comp_threshold_db, kNaN, -24.0f},
                    FieldCase{"threshold_high", &VoiceSettings::comp_threshold_db, 3.0f, 0.0f},
                    FieldCase{"threshold_low", &VoiceSettings::comp_threshold_db, -100.0f, -80.0f},
                    FieldCase{"attack_zero", &VoiceSettings::comp_attack_ms, 0.0f, 0.1f},
                    FieldCase{"release_high", &VoiceSettings::comp_release_ms, 5000.0f, 2000.0f},
                    FieldCase{"high_freq_high", &VoiceSettings::high_freq_hz, 30000.0f, 20000.0f},
                    FieldCase{"low_freq_low", &VoiceSettings::low_freq_hz, 5.0f, 20.0f},
                    FieldCase{"high_pass_nan", &VoiceSettings::high_pass_hz, kNaN, 80.0f},
                    FieldCase{"low_gain_inf", &VoiceSettings::low_gain_db, kInf, 18.0f},
                    FieldCase{"output_gain_minus_inf", &VoiceSettings::output_gain_db, -kInf, -18.0f},
                    FieldCase{"ratio_below_one", &VoiceSettings::comp_ratio, 0.5f, 1.0f},
                    FieldCase{"ratio_nan", &VoiceSettings::comp_ratio, kNaN, 3.0f},
                    FieldCase{"knee_negative", &VoiceSettings::comp_knee_db, -1.0f, 0.0f},
                    FieldCase{"makeup_high", &VoiceSettings::comp_makeup_db, 40.0f, 18.0f},
                    FieldCase{"mid_gain_in_range", &VoiceSettings::mid_gain_db, -17.5f, -17.5f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Validated, ReplacesEveryNaNWithItsDefaultAndCopiesTheFlags) {
    VoiceSettings s;
    // The fields are listed by hand, so a new float setting has to be added here to be covered.
    for (float VoiceSettings::*f :
         {&VoiceSettings::low_freq_hz, &VoiceSettings::low_gain_db, &VoiceSettings::mid_freq_hz,
          &VoiceSettings::mid_q, &VoiceSettings::mid_gain_db, &VoiceSettings::high_freq_hz,
          &VoiceSettings::high_gain_db, &VoiceSettings::output_gain_db, &VoiceSettings::high_pass_hz,
          &VoiceSettings::comp_threshold_db, &VoiceSettings::comp_ratio, &VoiceSettings::comp_attack_ms,
          &VoiceSettings::comp_release_ms, &VoiceSettings::comp_knee_db, &VoiceSettings::comp_makeup_db}) {
        s.*f = kNaN;
    }
    // Both flags are set against their defaults, so a result that simply returned the default
    // record would fail.
    s.high_pass_enabled = false;
    s.comp_enabled = true;
    VoiceSettings want;
    want.high_pass_enabled = false;
    want.comp_enabled = true;
    // NaN never equals anything, itself included, so a single field left as NaN makes this
    // comparison fail.
    EXPECT_EQ(s.validated(), want);
}

}  // namespace
