// Paths that the canceller's own configuration never takes but a changed
// configuration reaches: each variant must still cancel a far end and keep
// its output finite and bounded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "../echo_scenario.hpp"

namespace {

using echowell_aec3::block_processor::BlockProcessor;
using echowell_aec3::config::EchoCanceller3Config;
using namespace echo_scenario;

// One row of the table: a label and the change it makes to a default configuration. Each test
// starts from a new configuration, so rows never add up.
struct Variant {
    const char* name;
    // Every lambda has a type of its own; std::function lets them share one table and fixes their
    // auto& parameter to the configuration.
    std::function<void(EchoCanceller3Config&)> set;
};

class ConfigurationVariant : public testing::TestWithParam<Variant> {};

TEST_P(ConfigurationVariant, StillCancelsTheFarEnd) {
    EchoCanceller3Config config;
    GetParam().set(config);
    // Validation has to follow the variant's change and precede the processor, so that it sees the
    // values actually used.
    config.validate();
    auto bp = BlockProcessor::with_backend(echowell_simd::kVectorBackend, config, kRate, 1, 1);
    Source far(Source::Kind::SpeechShaped, 3, 2000.0f);
    // With a silent near end the capture is echo alone, so whatever remains in the output is
    // residual echo and the ratio below is the ERLE.
    Source near(Source::Kind::Silence, 0, 0.0f);
    EchoPath path(room_response(7, 0.3f, 2048), 1280);
    const Recording r = run(bp, far, near, path, 10.0);
    // Covers the output from the first sample on, including the time before convergence. The bound
    // is 16-bit full scale.
    for (float v : r.output) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::fabs(v), 32768.0f);
    }
    // The first six seconds are left for convergence. Above 10 dB means less than a tenth of the
    // echo power remains.
    const double erle = ratio_db(r.capture, r.output, seconds_to_samples(6.0), seconds_to_samples(10.0));
    std::printf("%s: converged ERLE %.1f dB\n", GetParam().name, erle);
    EXPECT_GT(erle, 10.0);
}

// The label becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Switches, ConfigurationVariant,
    testing::Values(Variant{"signal_dependent_erle", [](auto& c) { c.erle_sections = 4; }},
                    Variant{"adaptive_reverb_decay", [](auto& c) { c.echo_length_default = -0.83f; }},
                    Variant{"subband_nearend_detector", [](auto& c) { c.use_subband_nearend = true; }},
                    Variant{"probabilistic_transparent_mode",
                            [](auto& c) { c.probabilistic_transparent_mode = true; }},
                    Variant{"bounded_erl_without_transparent_mode", [](auto& c) { c.erl_bounded = true; }},
                    Variant{"render_stationarity",
                            [](auto& c) {
                                // Both switches are set in one row, so a failure here does not
                                // tell which of them caused it.
                                c.audibility_stationarity = true;
                                c.audibility_stationarity_at_init = true;
                            }},
                    Variant{"decimation_by_eight", [](auto& c) { c.delay_decimation = 8; }},
                    Variant{"conservative_phases",
                            [](auto& c) {
                                c.conservative_initial_phase = true;
                                c.conservative_hf = true;
                            }},
                    Variant{"refined_output_only", [](auto& c) { c.use_coarse_output = false; }},
                    Variant{"render_gain", [](auto& c) { c.render_gain_db = 6.0f; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
