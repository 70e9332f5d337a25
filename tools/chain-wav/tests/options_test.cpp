/*
 * These tests pin down what the command line parser accepts, which defaults it fills in and the
 * exact text of its refusals. Arguments go through one small wrapper into the parser; accepted
 * sets are checked option by option, and refused ones come from a table that pairs each set with
 * its one error line.
 */
#include "chain_wav/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace chain_wav;
using audio_core::pipeline::PipelineMode;
using Kind = PipelineMode::Kind;

// Lets a test write its arguments as a braced list. The vector is gone once this returns, but the
// views in it point at string literals, which outlive the test.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(ChainWavOptions, DefaultsAndEveryOption) {
    auto o = parse({"in.wav", "out.wav"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->mode, PipelineMode::named(Kind::CleanVoice));
    EXPECT_EQ(o->suppressor, "none");
    EXPECT_FALSE(o->auto_mic_level);
    EXPECT_EQ(o->attenuation_db, 100.0f);
    // With no --summary, the summary path is the output path with ".json" added, not swapped for
    // the extension.
    EXPECT_EQ(o->summary, "out.wav.json");

    // "-30.5" starts with a dash, yet it must be taken as the value of --attenuation and not as an
    // option.
    o = parse({"--mode", "voiceStudio", "--agc", "--attenuation", "-30.5", "--suppressor", "none",
               "--summary", "s.json", "--per-hop", "a.wav", "b.wav"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->mode, PipelineMode::named(Kind::VoiceStudio));
    EXPECT_TRUE(o->auto_mic_level);
    EXPECT_EQ(o->attenuation_db, -30.5f);
    EXPECT_EQ(o->summary, "s.json");
    EXPECT_TRUE(o->per_hop);
    EXPECT_EQ(o->input, "a.wav");
    EXPECT_EQ(o->output, "b.wav");

    o = parse({"--suppressor", "deepfilter", "--model", "/m/custom.tar.gz", "a.wav", "b.wav"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->suppressor, "deepfilter");
    EXPECT_EQ(o->model, "/m/custom.tar.gz");

    // One file alone would be an error, so this shows that --help wins over the file count.
    o = parse({"x", "--help"});
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->help);
}

TEST(ChainWavOptions, ModesRoundTripThroughTheirNames) {
    for (const char* name : {"original", "cleanVoice", "noiseAddition", "noiseReplacement", "voiceStudio",
                             "custom:noise,background", "custom:voice", "custom:"}) {
        auto mode = parse_mode(name);
        ASSERT_TRUE(mode) << name;
        EXPECT_EQ(mode_name(*mode), name);
    }
    // The parts after "custom:" are also accepted with background first.
    EXPECT_EQ(parse_mode("custom:background,noise")->custom.background, true);
    EXPECT_FALSE(parse_mode("custom:echo"));
    EXPECT_FALSE(parse_mode("CleanVoice"));
}

struct BadArgs {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string_view> args;
    const char* error;
};

class ChainWavBadArgs : public testing::TestWithParam<BadArgs> {};

TEST_P(ChainWavBadArgs, GiveOneLine) {
    auto o = parse(GetParam().args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainWavBadArgs,
    testing::Values(
        BadArgs{"no_files", {}, "expected an input and an output file (see --help)"},
        BadArgs{"three_files", {"a", "b", "c"}, "expected an input and an output file (see --help)"},
        BadArgs{"unknown_mode", {"--mode", "loud", "a", "b"}, "unknown mode 'loud'"},
        BadArgs{"unknown_suppressor", {"--suppressor", "magic", "a", "b"}, "unknown suppressor 'magic'"},
        BadArgs{"missing_value", {"a", "b", "--mode"}, "--mode needs a value"},
        BadArgs{
            "bad_number", {"--attenuation", "lots", "a", "b"}, "--attenuation needs a number, not 'lots'"},
        BadArgs{"nan_number", {"--attenuation", "nan", "a", "b"}, "--attenuation needs a number, not 'nan'"},
        BadArgs{"model_without_deepfilter",
                {"--model", "m.tar.gz", "a", "b"},
                "--model needs --suppressor deepfilter"},
        BadArgs{"unknown_option", {"--loud", "a", "b"}, "unknown option --loud"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
