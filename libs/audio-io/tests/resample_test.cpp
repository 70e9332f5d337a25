/*
 * Feeds synthetic signals through a streaming sample-rate converter and measures what comes out.
 * For the tone tests, convert_sine asks the converter how much input it needs, processes that much
 * and collects the output; fit_sine then reduces the collected samples to amplitude, delay and
 * signal-to-noise ratio. The need has to be asked before each call, because with a fixed output
 * size it varies from call to call. The remaining tests cover long-run frame counts, ratio
 * changes, refused parameters and buffers, reset and allocation, and compare the two kernel forms
 * on the same random data.
 */
#include "audio_io/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../src/sinc_dot.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using audio_io::resample::FixedSide;
using audio_io::resample::SincResampler;

constexpr double kPi = std::numbers::pi;

// Drives a converter with a sine for `seconds` of output and returns the output.
std::vector<float> convert_sine(SincResampler& r, double in_rate, double freq, double seconds) {
    // 2 s at 44.1 kHz converted to 48 kHz wants about 96000 frames. The loop adds whole blocks, so
    // the result can run past this by part of a block.
    const auto wanted = static_cast<std::size_t>(seconds * in_rate * r.nominal_ratio());
    std::vector<float> out;
    // Sized for the largest call, so the same two buffers serve the whole run.
    std::vector<float> in(r.input_frames_max());
    std::vector<float> block(r.output_frames_max());
    std::size_t fed = 0;
    while (out.size() < wanted) {
        const std::size_t need = r.input_frames_next();
        for (std::size_t i = 0; i < need; ++i) {
            // The phase counts from the start of the stream, not of the block, so the sine has no
            // jump at block borders. It is worked out in double and narrowed last.
            in[i] = static_cast<float>(std::sin(2 * kPi * freq * static_cast<double>(fed + i) / in_rate));
        }
        auto done = r.process(std::span<const float>(in.data(), need), block);
        EXPECT_TRUE(done.has_value());
        // A fatal assertion cannot be used in a function that returns a value, so the loop is left
        // by hand. Going on would read a missing result and might never reach the wanted length.
        if (!done) break;
        EXPECT_EQ(done->input_frames, need);
        fed += done->input_frames;
        out.insert(out.end(), block.begin(),
                   block.begin() + static_cast<std::ptrdiff_t>(done->output_frames));
    }
    return out;
}

// Least-squares fit of a sin(wk) + b cos(wk) over y[skip..]; gives amplitude,
// delay (output frames, in [0, period)) and signal-to-residual ratio in dB.
struct SineFit {
    double amplitude;
    double delay;
    double snr_db;
};

// The first skip samples are left out to keep the start-up of the filter out of the fit. If
// nothing remains, the sums are zero and the results NaN, which fails the comparisons made by the
// callers.
SineFit fit_sine(const std::vector<float>& y, double w, std::size_t skip) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t k = skip; k < y.size(); ++k) {
        const double s = std::sin(w * static_cast<double>(k));
        const double c = std::cos(w * static_cast<double>(k));
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[k] * s;
        yc += y[k] * c;
    }
    // Solves the two normal equations ss*a + sc*b = ys and sc*a + cc*b = yc by Cramer's rule. Sine
    // and cosine are not quite orthogonal over a partial period, so the cross term sc has to stay
    // in.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    // A second pass is needed because the residual can only be taken once a and b are known.
    // Whatever the fitted tone does not explain counts as noise, including distortion and aliases.
    for (std::size_t k = skip; k < y.size(); ++k) {
        const double fit =
            a * std::sin(w * static_cast<double>(k)) + b * std::cos(w * static_cast<double>(k));
        signal += fit * fit;
        noise += (y[k] - fit) * (y[k] - fit);
    }
    // y = A sin(w (k - D)): the phase is -w D.
    double delay = -std::atan2(b, a) / w;
    const double period = 2 * kPi / w;
    // The arc tangent gives a delay between minus half a period and plus half a period. Adding one
    // period first keeps fmod from returning a negative value: with a period of 192 frames, -30
    // becomes 162.
    delay = std::fmod(delay + period, period);
    // Both sums are powers, hence the factor 10 and not 20.
    return {std::hypot(a, b), delay, 10 * std::log10(signal / noise)};
}

// Rates are in Hz and the conversion ratio is out_rate over in_rate. The name becomes part of the
// test name, so it must be unique and hold only letters, digits and underscores.
struct RateCase {
    double in_rate;
    double out_rate;
    FixedSide fixed;
    const char* name;
};

class SineConversion : public testing::TestWithParam<RateCase> {};

TEST_P(SineConversion, KeepsTheToneCleanAndDelayedAsReported) {
    const RateCase& c = GetParam();
    auto r = SincResampler::create(480, c.fixed, c.out_rate / c.in_rate, 1.0);
    ASSERT_TRUE(r.has_value());

    // 1 kHz: the quality figure.
    auto tone = convert_sine(*r, c.in_rate, 1000.0, 2.0);
    // The angular step is per output frame, so it uses the output rate. A wrong overall ratio
    // would shift the tone away from this frequency and show up as noise.
    const auto quality = fit_sine(tone, 2 * kPi * 1000.0 / c.out_rate, 2000);
    EXPECT_GT(quality.snr_db, 90.0);
    EXPECT_NEAR(quality.amplitude, 1.0, 1e-4);

    // 250 Hz: a period longer than twice the delay, so the phase names the delay
    // without ambiguity.
    r->reset();
    // The sine starts again at phase zero here, so the converter has to be reset as well; leftover
    // history would upset the start of the stream from which the delay is counted.
    auto slow = convert_sine(*r, c.in_rate, 250.0, 2.0);
    const auto timing = fit_sine(slow, 2 * kPi * 250.0 / c.out_rate, 2000);
    // At 48 kHz one period of 250 Hz is 192 frames. A 1 kHz tone repeats every 48, so its phase
    // would give the delay only up to multiples of 48.
    EXPECT_NEAR(timing.delay, r->delay_output_frames(), 0.02);
    EXPECT_GT(timing.snr_db, 90.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, SineConversion,
                         testing::Values(RateCase{44100, 48000, FixedSide::Output, "up_fixed_output"},
                                         RateCase{44100, 48000, FixedSide::Input, "up_fixed_input"},
                                         RateCase{48000, 44100, FixedSide::Output, "down_fixed_output"},
                                         RateCase{48000, 44100, FixedSide::Input, "down_fixed_input"},
                                         // A 48 kHz output device whose clock runs 300 ppm fast:
                                         // the drift loop's steady correction.
                                         RateCase{48000, 48000 * 1.0003, FixedSide::Input,
                                                  "drift_fixed_input"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SincResampler, DownConversionKeepsTheBandAndRejectsWhatWouldAlias) {
    // Limits are in dB relative to a full-scale sine. The -400 floor is low enough to be no real
    // limit, although an output of pure zeros gives minus infinity and would miss it.
    struct Tone {
        double freq;
        double min_gain_db;
        double max_gain_db;
    };
    // 48 kHz to 44.1 kHz: 23 kHz has no place below the new Nyquist frequency and
    // would fold back to 21.1 kHz.
    for (const Tone t : {Tone{16000, -0.01, 0.01}, Tone{23000, -400, -100}}) {
        SCOPED_TRACE(t.freq);
        auto r = SincResampler::create(480, FixedSide::Output, 44100.0 / 48000.0, 1.0);
        ASSERT_TRUE(r.has_value());
        auto out = convert_sine(*r, 48000, t.freq, 1.0);
        double power = 0;
        for (std::size_t k = 2000; k < out.size(); ++k) power += out[k] * out[k];
        // A sine of amplitude 1 has a mean power of 1/2, so doubling the mean puts unity gain at 0
        // dB. All output energy is counted whatever its frequency, so a folded tone cannot hide.
        const double gain_db = 10 * std::log10(2 * power / static_cast<double>(out.size() - 2000));
        EXPECT_GT(gain_db, t.min_gain_db);
        EXPECT_LT(gain_db, t.max_gain_db);
    }
}

TEST(SincResampler, DriftCorrectionAtTheSameRateKeepsTheWholeBand) {
    // The output converter on a 48 kHz device: a ratio a few hundred ppm off 1,
    // so that every output falls between the table's phases.
    for (const double freq : {100.0, 8000.0, 16000.0, 19000.0}) {
        SCOPED_TRACE(freq);
        auto r = SincResampler::create(480, FixedSide::Input, 1.0003, 1.002);
        ASSERT_TRUE(r.has_value());
        auto out = convert_sine(*r, 48000, freq, 1.0);
        // The output rate is 48000 * 1.0003 = 48014.4 Hz, and the fit must use that rate and not
        // 48000.
        const auto fit = fit_sine(out, 2 * kPi * freq / (48000 * 1.0003), 2000);
        // 0.01 dB is a change in amplitude of about 0.12%.
        EXPECT_NEAR(20 * std::log10(fit.amplitude), 0.0, 0.01);
        EXPECT_GT(fit.snr_db, 100.0);
    }
}

TEST(SincKernel, TheWideFormMatchesThePortableOne) {
    // Null means that this processor has no wide form to compare.
    const auto wide = audio_io::resample::dot::run_wide();
    if (wide == nullptr) GTEST_SKIP() << "this processor runs the portable kernel only";
    constexpr std::size_t taps = SincResampler::kSincLen;
    constexpr std::size_t rows = 8;
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> table(rows * taps), x(4 * taps);
    for (float& v : table) v = value(random);
    for (float& v : x) v = value(random);
    std::vector<audio_io::resample::KernelTap> plan;
    for (std::size_t n = 0; n < 64; ++n) {
        // Each output blends four neighbouring table rows with four weights. The first row goes up
        // to rows - 4 = 4, so the last one read is row 7, the end of the table. The input offset
        // stays below 3 * taps, which leaves a full filter length inside the 4 * taps samples of
        // x.
        plan.push_back({static_cast<std::ptrdiff_t>(n * 3 % (3 * taps)),
                        n % (rows - 3),
                        {value(random), value(random), value(random), value(random)}});
    }
    std::vector<float> want(plan.size()), got(plan.size());
    audio_io::resample::dot::run_portable(x.data(), table.data(), taps, plan.data(), plan.size(),
                                          want.data());
    wide(x.data(), table.data(), taps, plan.data(), plan.size(), got.data());
    for (std::size_t n = 0; n < plan.size(); ++n) {
        // Within rounding of the 512 products behind each output.
        EXPECT_NEAR(got[n], want[n], 1e-4f) << "output " << n;
    }
}

TEST(SincResampler, FixedOutputNeedsAndConsumesTheExactRateOnAverage) {
    auto r = SincResampler::create(480, FixedSide::Output, 48000.0 / 44100.0, 1.0);
    ASSERT_TRUE(r.has_value());
    // One hop of 480 frames at 48 kHz equals 441 frames at 44.1 kHz, and the first call needs 2
    // more.
    EXPECT_EQ(r->input_frames_next(), 443u);
    EXPECT_EQ(r->input_frames_max(), 507u);
    EXPECT_EQ(r->output_frames_max(), 480u);

    std::vector<float> in(r->input_frames_max(), 0.25f);
    std::vector<float> out(480);
    std::size_t consumed = 0;
    for (int call = 0; call < 1000; ++call) {
        const std::size_t need = r->input_frames_next();
        ASSERT_LE(need, r->input_frames_max());
        // The whole buffer of 507 frames is passed although fewer are needed; the check below
        // makes sure that only the announced number is consumed.
        auto done = r->process(in, out);
        ASSERT_TRUE(done.has_value());
        ASSERT_EQ(done->input_frames, need);
        ASSERT_EQ(done->output_frames, 480u);
        consumed += need;
    }
    // 1000 hops of 10 ms at 44.1 kHz; the first call took 2 frames beyond its share.
    EXPECT_NEAR(static_cast<double>(consumed), 441000.0 + 2.0, 1.0);
    EXPECT_FLOAT_EQ(out[479], 0.25f);  // unity gain at DC
}

TEST(SincResampler, FixedInputProducesTheExactRateOnAverage) {
    struct Case {
        double ratio;
        double max_relative;
        std::size_t max_out;
    };
    // The largest outputs before rounding would be 480.96, 441 and about 522.4 frames. The limits
    // of 490, 451 and 532 lie 10 above the whole part of each.
    for (const Case c :
         {Case{1.0, 1.002, 490}, Case{44100.0 / 48000.0, 1.0, 451}, Case{48000.0 / 44100.0, 1.0, 532}}) {
        SCOPED_TRACE(c.ratio);
        auto r = SincResampler::create(480, FixedSide::Input, c.ratio, c.max_relative);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->output_frames_max(), c.max_out);
        EXPECT_EQ(r->input_frames_next(), 480u);
        std::vector<float> in(480, 0.5f);
        std::vector<float> out(r->output_frames_max());
        std::size_t produced = 0;
        for (int call = 0; call < 1000; ++call) {
            auto done = r->process(in, out);
            ASSERT_TRUE(done.has_value());
            ASSERT_LE(done->output_frames, r->output_frames_max());
            produced += done->output_frames;
        }
        // The slack of 2 frames covers all 1000 calls together, so a rounding error repeated in
        // each call would fail.
        EXPECT_NEAR(static_cast<double>(produced), 480000.0 * c.ratio, 2.0);
    }
}

TEST(SincResampler, RatioRampsWithinOneCallAndStaysInRange) {
    auto r = SincResampler::create(480, FixedSide::Output, 1.0, 1.002);
    ASSERT_TRUE(r.has_value());
    std::vector<float> in(r->input_frames_max());
    std::vector<float> out(480);
    // Gets past the start, where the first call takes extra input, so that the count read next is
    // the settled one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->process(in, out).has_value());
    const std::size_t steady = r->input_frames_next();

    // Slowing the output by 0.2% asks for 0.2% more input per hop, but only half
    // of that during the call that glides to the new ratio.
    ASSERT_TRUE(r->set_ratio_relative(1.0 / 1.002, true).has_value());
    // With a glide requested, the current ratio stays as it was until the next process call has
    // run, but the announced input need already allows for the glide.
    EXPECT_DOUBLE_EQ(r->ratio(), 1.0);
    const std::size_t gliding = r->input_frames_next();
    // 480 * 0.002 is 0.96 frames, and half of it is 0.48. Counts are whole frames, so the
    // tolerance admits a difference of 0 or 1.
    EXPECT_NEAR(static_cast<double>(gliding - steady), 0.48, 1.0);
    ASSERT_TRUE(r->process(in, out).has_value());
    EXPECT_DOUBLE_EQ(r->ratio(), 1.0 / 1.002);
    double more = 0;
    for (int i = 0; i < 100; ++i) {
        more += static_cast<double>(r->input_frames_next()) - static_cast<double>(steady);
        ASSERT_TRUE(r->process(in, out).has_value());
    }
    // Single calls differ by whole frames, so only the average over 100 calls can show the 0.96.
    EXPECT_NEAR(more / 100.0, 480 * 0.002, 0.05);

    // Beyond the allowed range nothing changes.
    auto refused = r->set_ratio(1.0021, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "resample ratio 1.0021 is outside the allowed range 0.998003992015968 to 1.002");
    // The refused call must leave the earlier target in place.
    EXPECT_DOUBLE_EQ(r->target_ratio(), 1.0 / 1.002);
    // The upper limit itself is allowed.
    EXPECT_TRUE(r->set_ratio(1.002, false).has_value());
    // NaN compares false with everything, so a check that only looks for values below or above the
    // limits would let it through.
    EXPECT_FALSE(r->set_ratio(std::nan(""), false).has_value());
}

TEST(SincResampler, RefusesBadParametersWithItsOwnText) {
    struct Case {
        std::size_t chunk;
        double ratio;
        double max_relative;
        const char* text;
    };
    for (const Case c :
         {Case{0, 1.0, 1.0, "chunk size is zero"}, Case{480, 0.0, 1.0, "invalid resample ratio 0"},
          Case{480, -2.0, 1.0, "invalid resample ratio -2"},
          Case{480, std::nan(""), 1.0, "invalid resample ratio nan"},
          Case{480, INFINITY, 1.0, "invalid resample ratio inf"},
          Case{480, 1.0, 0.5, "invalid maximum relative ratio 0.5"},
          Case{480, 1.0, std::nan(""), "invalid maximum relative ratio nan"}}) {
        // The same checks and texts must apply whichever side is fixed.
        for (FixedSide side : {FixedSide::Input, FixedSide::Output}) {
            auto r = SincResampler::create(c.chunk, side, c.ratio, c.max_relative);
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message(), c.text);
        }
    }
}

TEST(SincResampler, ShortBuffersAreErrorsThatConsumeNothing) {
    // This twin never sees the failing calls. If its output later equals that of r bit for bit,
    // the failures left no trace in the state.
    auto fresh = SincResampler::create(480, FixedSide::Output, 48000.0 / 44100.0, 1.0);
    auto r = SincResampler::create(480, FixedSide::Output, 48000.0 / 44100.0, 1.0);
    ASSERT_TRUE(fresh && r);
    std::vector<float> in(600);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * static_cast<float>(i));
    std::vector<float> out(480), want(480);

    // One frame short of the 443 needed by the first call.
    auto short_in = r->process(std::span<const float>(in.data(), 442), out);
    ASSERT_FALSE(short_in.has_value());
    EXPECT_EQ(short_in.error().message(), "expected 443 input frames, got 442");
    auto short_out = r->process(in, std::span<float>(out.data(), 479));
    ASSERT_FALSE(short_out.has_value());
    EXPECT_EQ(short_out.error().message(), "output buffer of 479 frames is smaller than 480");

    ASSERT_TRUE(r->process(in, out).has_value());
    ASSERT_TRUE(fresh->process(in, want).has_value());
    EXPECT_EQ(out, want);

    auto fixed_in = SincResampler::create(480, FixedSide::Input, 1.0, 1.002);
    ASSERT_TRUE(fixed_in.has_value());
    // The buffer must hold the upper limit of 490 frames, even though a call at ratio 1 yields
    // about 480.
    std::vector<float> small(489);
    auto e = fixed_in->process(in, small);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "output buffer of 489 frames is smaller than 490");
}

TEST(SincResampler, ResetStartsOverExactly) {
    for (FixedSide side : {FixedSide::Input, FixedSide::Output}) {
        auto r = SincResampler::create(480, side, 44100.0 / 48000.0, 1.001);
        ASSERT_TRUE(r.has_value());
        std::vector<float> in(r->input_frames_max());
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::cos(0.05f * static_cast<float>(i));
        std::vector<float> first(r->output_frames_max()), again(r->output_frames_max());
        auto a = r->process(in, first);
        // Several calls at a raised ratio change both the ratio and the stored signal, so the
        // reset has something to undo.
        ASSERT_TRUE(r->set_ratio_relative(1.001, true).has_value());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(r->process(in, again).has_value());
        r->reset();
        // The ratio is put back by hand and without a glide, so the test does not rely on reset
        // doing it.
        ASSERT_TRUE(r->set_ratio_relative(1.0, false).has_value());
        r->reset();
        auto b = r->process(in, again);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->output_frames, b->output_frames);
        // Compared for exact equality, because the same input from the same state must give
        // identical samples.
        EXPECT_EQ(first, again);
    }
}

TEST(SincResampler, ProcessAllocatesNothing) {
    for (FixedSide side : {FixedSide::Input, FixedSide::Output}) {
        auto r = SincResampler::create(480, side, 44100.0 / 48000.0, 1.002);
        ASSERT_TRUE(r.has_value());
        std::vector<float> in(r->input_frames_max(), 0.1f);
        std::vector<float> out(r->output_frames_max());
        // Counting starts after the converter and both buffers exist, so only the loop is
        // measured. The ratio target switches on each pass, which brings the gliding path into the
        // measurement too.
        vlmx::testing::AllocationScope scope;
        for (int i = 0; i < 500; ++i) {
            (void)r->set_ratio_relative(i % 2 ? 1.001 : 0.999, true);
            (void)r->process(in, out);
        }
        EXPECT_EQ(scope.count(), 0u);
    }
}

}  // namespace
