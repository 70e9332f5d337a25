/*
 * Checks SieveRunner from outside, with graphs whose results the test scripts instead of a real
 * model. The first half varies the configuration text and the settings, and checks what create()
 * derives from them or which error it returns. The second half feeds audio hop by hop through
 * Harness, sets the scripted local SNR, gain and taps between hops, and reads back the output, the
 * runner's counters and the number of graph runs. The Script must outlive the runner, since its
 * values are changed after create() and its run counts are read later. The last two tests call the
 * deep filter and the post filter directly, with values small enough to work out by hand.
 */
#include "sievenet/runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sievenet/testing/scripted_graphs.hpp"
#include "sievenet/testing/warnings.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using sievenet::Complex;
using sievenet::runner::Frames;
using sievenet::runner::RunnerError;
using sievenet::runner::RunnerSettings;
using sievenet::runner::SieveRunner;
using sievenet::testing::Script;
using sievenet::testing::scripted_loader;
using sievenet::testing::scripted_params;
using sievenet::testing::WarningCapture;

// The standard model's configuration, with lines replaced or dropped by key.
std::string config(std::vector<std::pair<std::string, std::string>> changes = {}) {
    std::vector<std::pair<std::string, std::string>> lines = {
        {"[train]", ""},         {"model", "deepfilternet3"}, {"[df]", ""},      {"sr", "48000"},
        {"fft_size", "960"},     {"hop_size", "480"},         {"nb_erb", "32"},  {"nb_df", "96"},
        {"norm_tau", "1"},       {"min_nb_erb_freqs", "2"},   {"df_order", "5"}, {"df_lookahead", "2"},
        {"[deepfilternet]", ""}, {"conv_lookahead", "2"},     {"conv_ch", "64"}};
    // Changes are applied in order to the growing table, so a later change can also replace a line
    // that an earlier one added.
    for (const auto& [key, value] : changes) {
        bool found = false;
        for (auto& line : lines) {
            if (line.first == key) {
                line.second = value;
                found = true;
            }
        }
        // An unknown key needs the "section/key" form, and its section has to be one of the
        // headers in the table, because the iterator is advanced past the header without a check.
        // For example "df/norm_alpha" becomes the line norm_alpha after df_lookahead, just before
        // [deepfilternet].
        if (!found) {
            // "section/key" adds a key at the end of that section.
            const auto slash = key.find('/');
            const std::string header = fmt::format("[{}]", key.substr(0, slash));
            auto it = std::ranges::find(lines, header, &std::pair<std::string, std::string>::first);
            ++it;
            while (it != lines.end() && it->first.front() != '[') ++it;
            lines.insert(it, {key.substr(slash + 1), value});
        }
    }
    std::string text;
    for (const auto& [k, v] : lines) {
        if (k.front() == '[') {
            text += fmt::format("{}\n", k);
        } else if (v != "<drop>") {
            // A dropped key leaves no line at all, whereas an empty value leaves "key = ". The
            // refusal cases rely on the difference: a missing model is a ConfigFault, an empty one
            // an Error.
            text += fmt::format("{} = {}\n", k, v);
        }
    }
    return text;
}

// Expected results of a successful build. In the cases below, lookahead is the larger of
// conv_lookahead and df_lookahead, noisy equals df_order, and delayed equals df_order plus
// conv_lookahead. With df_lookahead 4 and conv_lookahead 2, that gives a lookahead of 4 but still
// 5 + 2 = 7 delayed spectra.
struct BuildCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
    std::size_t lookahead, delayed, noisy;
    float alpha;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class RunnerBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(RunnerBuild, ReadsTheConfiguration) {
    const auto& c = GetParam();
    Script script;
    auto runner =
        SieveRunner::create(scripted_params(config(c.changes)), RunnerSettings{}, scripted_loader(script));
    ASSERT_TRUE(runner) << runner.error().error.full_text();
    EXPECT_EQ(runner->lookahead(), c.lookahead);
    EXPECT_EQ(runner->delayed_spectra().size(), c.delayed);
    EXPECT_EQ(runner->noisy_spectra().size(), c.noisy);
    EXPECT_EQ(runner->norm_alpha(), c.alpha);
    // This sum is the total delay in samples: the frame overlap plus one hop for each hop of
    // lookahead. The standard model gives 960 - 480 + 2 * 480 = 1440, the figure that RunnerDelay
    // measures on real audio.
    EXPECT_EQ(runner->fft_size() - runner->hop_size() + runner->lookahead() * runner->hop_size(),
              480 + 480 * c.lookahead);
}

// An alpha of 0.99 comes from norm_tau 1: exp(-480 / 48000) is 0.99005, which is then rounded. In
// norm_alpha_wins the norm_tau of -3 would be refused if it were used, so a successful build shows
// that an explicit norm_alpha takes its place. The two from_model_section cases drop a key from
// [df] and expect the value in [deepfilternet] to be found.
INSTANTIATE_TEST_SUITE_P(
    Configs, RunnerBuild,
    testing::Values(
        BuildCase{"standard", {}, 2, 7, 5, 0.99f},
        BuildCase{"low_latency", {{"df_lookahead", "0"}, {"conv_lookahead", "0"}}, 0, 5, 5, 0.99f},
        BuildCase{"norm_alpha_wins", {{"df/norm_alpha", "0.5"}, {"norm_tau", "-3"}}, 2, 7, 5, 0.5f},
        BuildCase{"df_order_from_model_section",
                  {{"df_order", "<drop>"}, {"deepfilternet/df_order", "3"}},
                  2,
                  5,
                  3,
                  0.99f},
        BuildCase{"df_lookahead_from_model_section",
                  {{"df_lookahead", "<drop>"}, {"deepfilternet/df_lookahead", "4"}},
                  4,
                  7,
                  5,
                  0.99f},
        BuildCase{"conv_lookahead_larger", {{"conv_lookahead", "3"}, {"df_lookahead", "1"}}, 3, 8, 5, 0.99f},
        BuildCase{"plus_sign", {{"df_order", "+5"}}, 2, 7, 5, 0.99f}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration that create() must turn down. The message is compared with the complete error
// text, so a change of wording fails the test. An empty message checks the kind alone.
struct RefuseCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
    RunnerError::Kind kind;
    std::string message;  // empty: any
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class RunnerRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(RunnerRefuses, WithTheRightKindAndText) {
    const auto& c = GetParam();
    Script script;
    auto runner =
        SieveRunner::create(scripted_params(config(c.changes)), RunnerSettings{}, scripted_loader(script));
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error().kind, c.kind) << runner.error().error.full_text();
    if (!c.message.empty()) {
        EXPECT_EQ(runner.error().error.full_text(), c.message);
    }
}

// In the cases below, kFault covers missing keys and numbers that parse but break a limit, while
// kError covers text that is no number and model names that are not supported.
constexpr auto kFault = RunnerError::Kind::ConfigFault;
constexpr auto kError = RunnerError::Kind::Error;

// The range cases mostly sit just past a limit: hop_size 481 is one over half of 960, and nb_df
// 482 is one over the 481 bins of a 960-sample frame. The lookahead must be strictly below
// df_order, so 2 against 2 is refused. "NaN" is a valid float literal, so it gets through parsing
// and has to be caught by the later check on norm_tau.
INSTANTIATE_TEST_SUITE_P(
    Configs, RunnerRefuses,
    testing::Values(
        RefuseCase{"deepfilternet2",
                   {{"model", "deepfilternet2"}},
                   kError,
                   "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
        RefuseCase{
            "other_model", {{"model", "DeepFilterNet3"}}, kError, "Unsupported model type DeepFilterNet3"},
        RefuseCase{"model_empty", {{"model", ""}}, kError, "Unsupported model type "},
        RefuseCase{"model_missing", {{"model", "<drop>"}}, kFault, ""},
        RefuseCase{"bad_integer", {{"hop_size", "4x8"}}, kError, "invalid digit found in string"},
        RefuseCase{"negative_integer", {{"df_order", "-5"}}, kError, "invalid digit found in string"},
        RefuseCase{"empty_integer", {{"sr", ""}}, kError, "cannot parse integer from empty string"},
        RefuseCase{"bad_float", {{"norm_tau", "one"}}, kError, "invalid float literal"},
        RefuseCase{"missing_nb_df", {{"nb_df", "<drop>"}}, kFault, ""},
        RefuseCase{"missing_conv_lookahead", {{"conv_lookahead", "<drop>"}}, kFault, ""},
        RefuseCase{"missing_df_order_everywhere", {{"df_order", "<drop>"}}, kFault, ""},
        RefuseCase{"missing_norm_tau", {{"norm_tau", "<drop>"}}, kFault, ""},
        RefuseCase{"hop_over_half_frame", {{"hop_size", "481"}}, kFault, ""},
        RefuseCase{"odd_frame", {{"fft_size", "961"}}, kFault, ""},
        RefuseCase{"hop_zero_with_tau",
                   {{"hop_size", "0"}},
                   kFault,
                   "hop_size = 0 is outside its allowed range 1 to 4096"},
        RefuseCase{"sr_zero", {{"sr", "0"}}, kFault, "sr = 0 is outside its allowed range 8000 to 192000"},
        RefuseCase{"huge_fft",
                   {{"fft_size", "1000000000"}},
                   kFault,
                   "fft_size = 1000000000 is outside its allowed range 2 to 8192"},
        RefuseCase{"huge_lookahead",
                   {{"df_lookahead", "1000000"}},
                   kFault,
                   "df_lookahead = 1000000 is outside its allowed range 0 to 64"},
        RefuseCase{"huge_conv_ch",
                   {{"conv_ch", "99999999999"}},
                   kFault,
                   "conv_ch = 99999999999 is outside its allowed range 1 to 1024"},
        RefuseCase{
            "no_df_order", {{"df_order", "0"}}, kFault, "df_order = 0 is outside its allowed range 1 to 64"},
        RefuseCase{"nb_df_over_bins",
                   {{"nb_df", "482"}},
                   kFault,
                   "nb_df = 482 is outside its allowed range 1 to 481"},
        RefuseCase{"lookahead_at_df_order",
                   {{"df_order", "2"}},
                   kFault,
                   "lookahead 2 (the larger of conv_lookahead and df_lookahead) is not below df_order 2"},
        RefuseCase{"conv_lookahead_over_df_order",
                   {{"conv_lookahead", "6"}},
                   kFault,
                   "lookahead 6 (the larger of conv_lookahead and df_lookahead) is not below df_order 5"},
        RefuseCase{"negative_tau", {{"norm_tau", "-1"}}, kFault, ""},
        RefuseCase{"nan_tau", {{"norm_tau", "NaN"}}, kFault, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunnerRefusesArchive, WithoutSectionsOrGraphs) {
    Script script;
    auto empty = SieveRunner::create(scripted_params(""), RunnerSettings{}, scripted_loader(script));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, kFault);

    auto params = scripted_params(config());
    // The configuration is valid here and just the encoder bytes are gone, so the failure has to
    // come from loading the graph and is an Error, not a ConfigFault.
    params.encoder.clear();
    auto no_encoder = SieveRunner::create(std::move(params), RunnerSettings{}, scripted_loader(script));
    ASSERT_FALSE(no_encoder);
    EXPECT_EQ(no_encoder.error().kind, kError);
    EXPECT_EQ(no_encoder.error().error.full_text(), "failed to parse the graph");
}

// A limit in decibels and the linear factor expected from it, 10^(-|db| / 20), so the sign makes
// no difference: 6 and -6 both give 0.501. An empty lim means that no limit is set.
struct LimitCase {
    float db;
    std::optional<float> lim;
    bool warns;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.db << " dB"; }

class AttenuationLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(AttenuationLimit, BecomesALinearFloor) {
    const auto& c = GetParam();
    Script script;
    // Both ways to set the limit, through the settings and through set_atten_lim(), must give the
    // same value. They differ in the warning alone.
    for (bool at_build : {true, false}) {
        // The capture has to exist before create() runs, since that call is the one expected to
        // log.
        WarningCapture warnings;
        RunnerSettings settings;
        if (at_build) {
            settings.atten_lim_db = c.db;
        }
        auto runner = SieveRunner::create(scripted_params(config()), settings, scripted_loader(script));
        ASSERT_TRUE(runner);
        if (!at_build) {
            runner->set_atten_lim(c.db);
        }
        ASSERT_EQ(runner->atten_lim().has_value(), c.lim.has_value());
        if (c.lim) {
            EXPECT_NEAR(*runner->atten_lim(), *c.lim, 5e-4f);
        }
        // A live change may come from the processing thread: it never logs.
        EXPECT_EQ(warnings.lines().size(), c.warns && at_build ? 1u : 0u);
        if (c.warns && at_build) {
            EXPECT_EQ(warnings.lines()[0],
                      "Attenuation limit too strong. No noise reduction will be performed");
        }
    }
}

// From 100 dB up, of either sign, the limit counts as none, and so does NaN. At the other end,
// 0.005 dB would convert to 0.99942, which is farther from 1 than the tolerance of 5e-4, so that
// case passes only if tiny limits are set to 1 outright.
INSTANTIATE_TEST_SUITE_P(
    Limits, AttenuationLimit,
    testing::Values(LimitCase{100.0f, std::nullopt, false}, LimitCase{-100.0f, std::nullopt, false},
                    LimitCase{250.0f, std::nullopt, false}, LimitCase{0.005f, 1.0f, true},
                    LimitCase{6.0f, 0.501f, false}, LimitCase{-6.0f, 0.501f, false},
                    LimitCase{0.5f, 0.944f, false}, LimitCase{12.0f, 0.251f, false},
                    LimitCase{std::numeric_limits<float>::quiet_NaN(), std::nullopt, false}),
    [](const auto& info) { return fmt::format("case{}", info.index); });

// Drives a runner with scripted graphs one hop at a time.
struct Harness {
    // Declared before runner because members are built in this order and the runner is created
    // from a loader tied to this script. It is also destroyed after the runner.
    Script script;
    SieveRunner runner;
    // Holds the latest hop's output and is overwritten by the next one, so a caller that needs
    // more must copy it first, as run_all does. Its 480 samples match the hop_size in config().
    std::vector<float> out = std::vector<float>(480);

    explicit Harness(RunnerSettings settings = {},
                     std::vector<std::pair<std::string, std::string>> changes = {})
        : runner(build(script, settings, changes)) {}

    // Throws when create() fails, because a constructor's initializer cannot use the ASSERT
    // macros. GoogleTest then reports the error text as the failure of the test that built the
    // harness.
    static SieveRunner build(Script& script, const RunnerSettings& settings,
                             const std::vector<std::pair<std::string, std::string>>& changes) {
        auto r = SieveRunner::create(scripted_params(config(changes)), settings, scripted_loader(script));
        if (!r) {
            throw std::runtime_error(r.error().error.full_text());
        }
        return std::move(*r);
    }

    // Runs one hop into out and returns the value that process() reports, which is the local SNR
    // on hops where the encoder ran. An error becomes an exception, so no test goes on with stale
    // output.
    float hop(std::span<const float> in) {
        auto result = runner.process(Frames<const float>{in.data(), 1, in.size(), in.size()},
                                     Frames<float>{out.data(), 1, out.size(), out.size()});
        if (!result) {
            throw std::runtime_error(result.error().full_text());
        }
        return *result;
    }
};

// Two sines, at 440 and 3100 Hz, so that more than one region of the spectrum carries signal. The
// second has a fifth of the amplitude, which bounds the peak at 1.2 times the argument: the
// default 0.5 stays within 0.6, well away from clipping.
std::vector<float> tone(std::size_t n, double amplitude = 0.5) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0) +
                                  0.2 * amplitude * std::sin(2 * std::numbers::pi * 3100.0 * i / 48000.0));
    }
    return x;
}

TEST(RunnerHop, SkipsARunOfSilentHopsWithoutGains) {
    Harness h;
    const auto loud = tone(480);
    const std::vector<float> silent(480, 0.0f);
    h.script.lsnr = 0.0f;  // gains on the loud hop
    h.hop(loud);
    ASSERT_EQ(h.runner.quiet_hops(), 0u);
    // 40 dB is above the 35 dB up to which gains are computed, so the frames pass without any,
    // which is the condition for a quiet hop to count.
    h.script.lsnr = 40.0f;  // no gains from here on
    // The counter rises by two for a silent hop in this setup. Three such hops bring it to 6, and
    // from then on silent hops are skipped.
    const std::size_t expected_counts[] = {2, 4, 6};
    for (std::size_t count : expected_counts) {
        h.hop(silent);
        EXPECT_EQ(h.runner.quiet_hops(), count);
    }
    const int runs = h.script.encoder_runs;
    for (int k = 0; k < 3; ++k) {
        // Filling the buffer with ones shows that a skipped hop really writes zeros and does not
        // just leave the output alone.
        std::ranges::fill(h.out, 1.0f);
        EXPECT_EQ(h.hop(silent), -15.0f);
        EXPECT_EQ(h.out, silent);
    }
    EXPECT_EQ(h.script.encoder_runs, runs) << "a skipped hop runs no graph";
    // A loud hop ends the run at once: the encoder is called again on that very hop.
    h.hop(loud);
    EXPECT_EQ(h.script.encoder_runs, runs + 1);
}

// Silence alone is not enough to skip. As long as gains apply, whether computed or all zero, the
// counter stays at 0, so 20 silent hops run the encoder 20 times, far beyond the three hops that
// start skipping in the test above.
TEST(RunnerHop, NeverSkipsSilentHopsThatGetGains) {
    for (float lsnr : {0.0f, -40.0f}) {  // real gains, then zero gains
        Harness h;
        h.script.lsnr = lsnr;
        const std::vector<float> silent(480, 0.0f);
        for (int k = 0; k < 20; ++k) {
            EXPECT_EQ(h.hop(silent), lsnr);
            EXPECT_EQ(h.runner.quiet_hops(), 0u);
        }
        EXPECT_EQ(h.script.encoder_runs, 20);
    }
}

// One local SNR value and the stages it should start. The ERB stage runs from -15 to 35 dB, both
// ends included. The deep filter also needs the value to be at most max_df.
struct StageCase {
    float lsnr;
    float max_df;
    int erb_runs, df_runs;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << "lsnr " << c.lsnr; }

class StageDecision : public testing::TestWithParam<StageCase> {};

TEST_P(StageDecision, FollowsTheLocalSnr) {
    const auto& c = GetParam();
    RunnerSettings settings;
    settings.lsnr_max_df_db = c.max_df;
    Harness h(settings);
    h.script.lsnr = c.lsnr;
    // One tap for each of the five frames of df_order. Their values do not matter here because
    // only the run counts are checked.
    h.script.taps.assign(5, Complex(0.0f, 0.0f));
    h.hop(tone(480));
    EXPECT_EQ(h.script.encoder_runs, 1);
    EXPECT_EQ(h.script.erb_runs, c.erb_runs);
    EXPECT_EQ(h.script.df_runs, c.df_runs);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

// The pairs stand on a threshold and just beyond it. With max_df at 20, a value of 20.001 loses
// the deep filter but keeps the gains. NaN compares false with everything, so it is neither too
// low nor too high for the ERB stage, yet it fails the "at most max_df" condition.
INSTANTIATE_TEST_SUITE_P(Thresholds, StageDecision,
                         testing::Values(StageCase{-15.0f, 35.0f, 1, 1}, StageCase{35.0f, 35.0f, 1, 1},
                                         StageCase{-15.001f, 35.0f, 0, 0}, StageCase{35.001f, 35.0f, 0, 0},
                                         StageCase{20.0f, 20.0f, 1, 1}, StageCase{20.001f, 20.0f, 1, 0},
                                         StageCase{kNan, 35.0f, 1, 0}),
                         [](const auto& info) { return fmt::format("case{}", info.index); });

TEST(RunnerHop, BypassPassesTheInputThroughUntouched) {
    Harness h;
    // 0.005 dB becomes a limit of 1, which leaves nothing to reduce. The runner then copies the
    // input without the usual 1440-sample delay, reports 35 dB and runs no graph.
    h.runner.set_atten_lim(0.005f);
    const auto in = tone(480, 0.9);
    EXPECT_EQ(h.hop(in), 35.0f);
    EXPECT_EQ(h.out, in);
    EXPECT_EQ(h.script.encoder_runs, 0);
}

TEST(RunnerHop, CountsClippedHopsWithoutLogging) {
    Harness h;
    // Created after the harness, so that it captures only what the hops log.
    WarningCapture warnings;
    auto in = tone(480, 0.5);
    h.hop(in);
    EXPECT_EQ(h.runner.clipped_hops(), 0u);
    // A single sample at full scale marks the whole hop as clipped. The counter counts hops, so
    // three passes of the same input give 3.
    in[100] = 1.0f;
    for (int i = 0; i < 3; ++i) {
        h.hop(in);
    }
    EXPECT_EQ(h.runner.clipped_hops(), 3u);
    EXPECT_TRUE(warnings.lines().empty()) << testing::PrintToString(warnings.lines());
}

// Runs `in` hop by hop and returns the whole output.
std::vector<float> run_all(Harness& h, const std::vector<float>& in) {
    std::vector<float> out;
    // A remainder shorter than a hop is not processed. Adding 480 to k, instead of subtracting it
    // from the size, keeps the unsigned arithmetic from wrapping on short input.
    for (std::size_t k = 0; k + 480 <= in.size(); k += 480) {
        h.hop(std::span(in).subspan(k, 480));
        out.insert(out.end(), h.out.begin(), h.out.end());
    }
    return out;
}

// Largest absolute difference between the output and the input scaled and moved back by delay. The
// first delay + 960 samples are left out, as the overlap and the queues are still filling. For a
// delay of 1440 the comparison starts at sample 2400, so the input must be longer than that, or
// the result is 0 with nothing compared.
float worst_delayed_error(const std::vector<float>& out, const std::vector<float>& in, std::size_t delay,
                          float scale) {
    float worst = 0.0f;
    for (std::size_t i = delay + 960; i < out.size(); ++i) {
        worst = std::max(worst, std::abs(out[i] - scale * in[i - delay]));
    }
    return worst;
}

struct DelayCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
    std::size_t delay;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class RunnerDelay : public testing::TestWithParam<DelayCase> {};

TEST_P(RunnerDelay, UntouchedFramesComeOutDelayed) {
    const auto& c = GetParam();
    const auto in = tone(480 * 40);
    Harness clean({}, c.changes);
    clean.script.lsnr = 50.0f;  // no stage runs
    EXPECT_LT(worst_delayed_error(run_all(clean, in), in, c.delay, 1.0f), 1e-5f);

    Harness unit_gain({}, c.changes);
    unit_gain.script.lsnr = 10.0f;  // both stages; gain 1 and a filter that picks the gain frame
    unit_gain.script.taps.assign(5, Complex(0.0f, 0.0f));
    // Queue entries run from oldest to newest, so the gain frame lies lookahead places before the
    // last: index 2 for the standard model and 4 without lookahead. A tap of 1 there and 0
    // elsewhere makes the deep filter return that frame, and any misalignment between the two
    // stages shows up as an error.
    const std::size_t target =
        5 - unit_gain.runner.lookahead() - 1;  // the gain frame's place in the noisy queue
    unit_gain.script.taps[target] = Complex(1.0f, 0.0f);
    EXPECT_LT(worst_delayed_error(run_all(unit_gain, in), in, c.delay, 1.0f), 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Models, RunnerDelay,
    testing::Values(DelayCase{"standard", {}, 1440},
                    DelayCase{"low_latency", {{"df_lookahead", "0"}, {"conv_lookahead", "0"}}, 480}),
    [](const auto& info) { return std::string(info.param.name); });

// Below -15 dB the gains are zero and no ERB graph runs. Without a limit the output is exactly 0.
// With 20 dB, the delayed noisy input is mixed back in at 10^(-20 / 20) = 0.1.
TEST(RunnerHop, NoiseOnlyFramesLeaveOnlyTheLimitedReference) {
    const auto in = tone(480 * 30);
    Harness unlimited;
    unlimited.script.lsnr = -30.0f;
    for (float v : run_all(unlimited, in)) {
        ASSERT_EQ(v, 0.0f);
    }
    RunnerSettings settings;
    settings.atten_lim_db = 20.0f;
    Harness limited(settings);
    limited.script.lsnr = -30.0f;
    EXPECT_LT(worst_delayed_error(run_all(limited, in), in, 1440, 0.1f), 1e-5f);
    EXPECT_EQ(limited.script.erb_runs, 0);
}

TEST(RunnerHop, GainsScaleTheDelayedFrame) {
    // Stage 2 off through its own threshold, so only the gains act.
    RunnerSettings settings;
    settings.lsnr_max_df_db = 20.0f;
    Harness h(settings);
    h.script.lsnr = 30.0f;
    h.script.gain = 0.25f;
    const auto in = tone(480 * 30);
    EXPECT_LT(worst_delayed_error(run_all(h, in), in, 1440, 0.25f), 1e-5f);
    EXPECT_EQ(h.script.df_runs, 0);
}

// Post filter and attenuation limit are both switched on so that their code runs inside the
// measured part too.
TEST(RunnerHop, AllocatesNothingPerHop) {
    RunnerSettings settings;
    settings.post_filter = true;
    settings.atten_lim_db = 12.0f;
    Harness h(settings);
    const auto in = tone(480 * 50);
    // Cycles through computed gains with deep filtering, zero gains and untouched frames, so
    // memory needed by any of these paths would be counted.
    const float lsnrs[] = {10.0f, -30.0f, 50.0f, 0.0f};
    std::size_t hop = 0;
    const auto run = [&](std::size_t hops) {
        for (std::size_t k = 0; k < hops; ++k, ++hop) {
            h.script.lsnr = lsnrs[hop % 4];
            h.hop(std::span(in).subspan((hop % 50) * 480, 480));
        }
    };
    // Two full cycles of the four values run before counting starts, so that allocations made on
    // first use are not charged to the hops.
    run(8);
    vlmx::testing::AllocationScope scope;
    run(200);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(DeepFilter, SumsTheTapsOverTheQueue) {
    // One channel, 4 bins, 2 deep-filtered, 3 taps.
    sievenet::runner::SpectrumQueue queue(3, 4);
    for (std::size_t i = 0; i < 3; ++i) {
        const float v = static_cast<float>(i + 1);
        const Complex frame[4] = {{v, 0.0f}, {0.0f, v}, {9.0f, 9.0f}, {9.0f, 9.0f}};
        queue.push(frame);
    }
    const std::vector<Complex> coefs = {{1.0f, 0.0f}, {0.0f, 1.0f}, {2.0f, 0.0f},    // bin 0, taps 0..2
                                        {1.0f, 1.0f}, {0.0f, 0.0f}, {0.0f, -1.0f}};  // bin 1
    // The 5s must be overwritten, not added to, while bins 2 and 3 lie past the two filtered bins
    // and have to keep their 7 and 8.
    std::vector<Complex> out = {{5.0f, 5.0f}, {5.0f, 5.0f}, {7.0f, 0.0f}, {8.0f, 0.0f}};
    ASSERT_TRUE(sievenet::runner::apply_df_coefs(queue, coefs, 1, 2, 3, 4, out));
    // bin 0: 1*1 + i*2 + 2*3; bin 1: (1+i)*i + 0 + (-i)*3i
    EXPECT_EQ(out[0], Complex(7.0f, 2.0f));
    EXPECT_EQ(out[1], Complex(-1.0f + 3.0f, 1.0f));
    EXPECT_EQ(out[2], Complex(7.0f, 0.0f));
    EXPECT_EQ(out[3], Complex(8.0f, 0.0f));
    // Two bins with three taps need 6 coefficients, so 5 must be refused.
    EXPECT_FALSE(sievenet::runner::apply_df_coefs(queue, std::span(coefs).first(5), 1, 2, 3, 4, out));
}

// The filter compares magnitudes, g = |enh| / |noisy|. Each noisy bin has magnitude 5, so the
// first four gains are 1, 0.2, 0 and 2. The third one makes sure that a zero gain does not end in
// 0 / 0.
TEST(PostFilter, ScalesAttenuatedBinsAndLeavesTheTrailingGroup) {
    const float beta = 0.02f;
    std::vector<Complex> noisy(6, Complex(3.0f, 4.0f));
    std::vector<Complex> enh = {{3.0f, 4.0f}, {0.6f, 0.8f}, {0.0f, 0.0f},
                                {6.0f, 8.0f}, {0.6f, 0.8f}, {0.3f, 0.4f}};
    const auto before = enh;
    sievenet::runner::post_filter(noisy, enh, beta);
    EXPECT_EQ(enh[0], before[0]) << "g = 1 keeps the bin";
    EXPECT_EQ(enh[3], before[3]) << "g above 1 is clamped to 1";
    // For g = 0.2, g_sin is 0.2 * sin(0.314) = 0.0618 and (g / g_sin)^2 is 10.47, so the factor is
    // 1.02 / 1.209 = 0.843. Bin 1 drops from 0.6 to about 0.506. At g = 1 the same formula gives
    // 1.02 / 1.02, which is why that bin must stay exactly equal.
    const double g = 0.2;
    const double g_sin = g * std::sin(std::numbers::pi * g / 2);
    const double factor = ((1 + beta) * g / (1 + beta * (g / g_sin) * (g / g_sin))) / g;
    EXPECT_NEAR(enh[1].real(), 0.6 * factor, 1e-6);
    EXPECT_NEAR(enh[1].imag(), 0.8 * factor, 1e-6);
    EXPECT_LT(factor, 1.0);
    EXPECT_TRUE(std::isfinite(enh[2].real()));
    EXPECT_EQ(enh[4], before[4]) << "the last group of fewer than four bins is left";
    EXPECT_EQ(enh[5], before[5]);
}

}  // namespace
