/*
 * Checks that validation pulls out-of-range configuration fields back to legal values and reports
 * whether it had to. Each table entry spoils a default record, and one parameterised test
 * validates it twice, expecting false with the corrected value and then true. Separate tests cover
 * the default record and the standalone check of a suppression tuning.
 */
#include "echowell_aec3/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

using echowell_aec3::config::EchoCanceller3Config;
using echowell_aec3::config::SuppressionTuning;

TEST(Config, RecordAsTheCancellerBuildsItValidatesUnchanged) {
    EchoCanceller3Config config;
    config.export_linear_output = true;
    // True means nothing had to be corrected, so the defaults themselves must satisfy the rules.
    // The cases below rely on this, since each spoils only the fields it names.
    EXPECT_TRUE(config.validate());
    EXPECT_EQ(config.delay_decimation, 4u);
    // This 13 is also the cap that the start-block and section cases below expect.
    EXPECT_EQ(config.filter_refined.blocks, 13u);
    EXPECT_FLOAT_EQ(config.noise_floor_dbfs, -96.03406f);
}

// One rule as data: name labels the test, set spoils a default record, and holds tells whether
// validation left the expected value.
struct CorrectionCase {
    const char* name;
    std::function<void(EchoCanceller3Config&)> set;
    std::function<bool(const EchoCanceller3Config&)> holds;
};

class ConfigCorrection : public testing::TestWithParam<CorrectionCase> {};

// The second validate() must return true, which proves that one pass settles fields that depend on
// each other. A correction that pushed another field out of range would fail here.
TEST_P(ConfigCorrection, CorrectsTheFieldAndReportsTheChange) {
    EchoCanceller3Config config;
    GetParam().set(config);
    EXPECT_FALSE(config.validate());
    EXPECT_TRUE(GetParam().holds(config));
    // Once corrected, the record stays as it is.
    EXPECT_TRUE(config.validate());
}

// NaN compares false with every number, itself included, so a plain less-than or greater-than
// clamp would let it through. The cases using it expect the field's lower bound instead.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Several cases check dependent fields together. Zero refined blocks become 1, and the start count
// must follow from its default down to 1. An erle_min of 5 falls to the smaller maximum, 1.5,
// rather than raising that maximum. A last low band of 70 becomes 63, with the first high band
// just after it at 64. The render limit stops at 1073741824, which is 32768 squared. The names
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigCorrection,
    testing::Values(
        CorrectionCase{"decimation_6_becomes_4", [](auto& c) { c.delay_decimation = 6; },
                       [](const auto& c) { return c.delay_decimation == 4; }},
        CorrectionCase{"delay_counts_at_most_5000", [](auto& c) { c.delay_filter_count = 6000; },
                       [](const auto& c) { return c.delay_filter_count == 5000; }},
        CorrectionCase{"refined_start_blocks_at_most_refined",
                       [](auto& c) { c.filter_refined_start.blocks = 20; },
                       [](const auto& c) { return c.filter_refined_start.blocks == 13; }},
        CorrectionCase{"coarse_start_blocks_at_most_coarse",
                       [](auto& c) { c.filter_coarse_start.blocks = 14; },
                       [](const auto& c) { return c.filter_coarse_start.blocks == 13; }},
        CorrectionCase{
            "refined_blocks_at_least_one", [](auto& c) { c.filter_refined.blocks = 0; },
            [](const auto& c) { return c.filter_refined.blocks == 1 && c.filter_refined_start.blocks == 1; }},
        CorrectionCase{"coarse_step_clamped", [](auto& c) { c.filter_coarse.step_size = 3.0f; },
                       [](const auto& c) { return c.filter_coarse.step_size == 1.0f; }},
        CorrectionCase{"erle_min_above_max_becomes_smaller_max", [](auto& c) { c.erle_min = 5.0f; },
                       [](const auto& c) { return c.erle_min == 1.5f; }},
        CorrectionCase{"erle_sections_at_most_refined_blocks", [](auto& c) { c.erle_sections = 40; },
                       [](const auto& c) { return c.erle_sections == 13; }},
        CorrectionCase{"lf_last_band_70_then_hf_first_band", [](auto& c) { c.lf_last_band = 70; },
                       [](const auto& c) { return c.lf_last_band == 63 && c.hf_first_band == 64; }},
        CorrectionCase{
            "hf_limit_first_band_0_and_count_70",
            [](auto& c) {
                // Both fields are wrong at once, to test their joint result: 0 rises to 1 and 70
                // falls to 63, which together reach 64.
                c.hf_limit_first_band = 0;
                c.hf_limit_band_count = 70;
            },
            [](const auto& c) { return c.hf_limit_first_band == 1 && c.hf_limit_band_count == 63; }},
        CorrectionCase{"nan_noise_floor_becomes_lower_bound", [](auto& c) { c.noise_floor_dbfs = kNaN; },
                       [](const auto& c) { return c.noise_floor_dbfs == -200.0f; }},
        CorrectionCase{"nan_delay_smoothing_becomes_zero", [](auto& c) { c.delay_smoothing = kNaN; },
                       [](const auto& c) { return c.delay_smoothing == 0.0f; }},
        CorrectionCase{"nan_echo_length_becomes_minus_one", [](auto& c) { c.echo_length_default = kNaN; },
                       [](const auto& c) { return c.echo_length_default == -1.0f; }},
        CorrectionCase{"subband_average_blocks_0_becomes_1",
                       [](auto& c) { c.subband_nearend.average_blocks = 0; },
                       [](const auto& c) { return c.subband_nearend.average_blocks == 1; }},
        CorrectionCase{"subband_band_high_at_least_low",
                       [](auto& c) {
                           // The low edge is cut from 70 to 65, and the high edge of 3 then has to
                           // rise to that corrected value, not to the raw 70, leaving a band of
                           // width zero between equal edges.
                           c.subband_nearend.band1_low = 70;
                           c.subband_nearend.band1_high = 3;
                       },
                       [](const auto& c) {
                           return c.subband_nearend.band1_low == 65 && c.subband_nearend.band1_high == 65;
                       }},
        CorrectionCase{"select_counts_clamped", [](auto& c) { c.delay_select_initial = 0; },
                       [](const auto& c) { return c.delay_select_initial == 1; }},
        CorrectionCase{"render_limits_clamped_to_full_scale_power",
                       [](auto& c) { c.active_render_limit = 2e9f; },
                       [](const auto& c) { return c.active_render_limit == 1073741824.0f; }},
        CorrectionCase{"high_band_gain_clamped", [](auto& c) { c.high_bands.max_gain_during_echo = -1.0f; },
                       [](const auto& c) { return c.high_bands.max_gain_during_echo == 0.0f; }},
        CorrectionCase{"tuning_floats_clamped", [](auto& c) { c.tuning_nearend.mask_high.enr_pass = 500.0f; },
                       [](const auto& c) { return c.tuning_nearend.mask_high.enr_pass == 100.0f; }},
        CorrectionCase{"dominant_nearend_hold_clamped", [](auto& c) { c.dominant_nearend.hold_blocks = -3; },
                       [](const auto& c) { return c.dominant_nearend.hold_blocks == 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, ValidateTuningReportsWhetherAnythingChanged) {
    // Works on a copy of the default tuning, because validate_tuning corrects its argument in
    // place.
    SuppressionTuning tuning = EchoCanceller3Config{}.tuning_normal;
    // The untouched default must pass first; otherwise the false below could come from some other
    // field.
    EXPECT_TRUE(echowell_aec3::config::validate_tuning(tuning));
    tuning.max_increase = kNaN;
    EXPECT_FALSE(echowell_aec3::config::validate_tuning(tuning));
    // As in the table above, NaN ends at a definite number, here 0, so later arithmetic never
    // meets it.
    EXPECT_EQ(tuning.max_increase, 0.0f);
}

}  // namespace
