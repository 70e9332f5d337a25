/*
 * Checks the enhancer from outside, by feeding it sines, noise and constant levels and comparing
 * the output with known gains or with a second run. The tests start from neutral(), where nothing
 * alters the signal, or from busy(), where all stages work. Steady responses are measured after
 * settling, while glide tests look at chosen samples on the way. Where two paths must agree, the
 * comparison is exact, float for float. Noise uses fixed seeds, so its input repeats from run to
 * run.
 */
#include "voice_enhancement/enhancer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

namespace {

using voice_enhancement::enhancer::VoiceEnhancer;
using voice_enhancement::settings::VoiceSettings;

// Sample rate assumed by the test signals and by the times worked out below; it has to match the
// pipeline's rate for the expected responses to hold.
constexpr double kRate = 48000.0;

// Every stage neutral: the enhancer must not touch the signal.
VoiceSettings neutral() {
    // The default gains are already 0 dB, so only the two switches need setting. The high-pass is
    // on by default.
    VoiceSettings s;
    s.high_pass_enabled = false;
    s.comp_enabled = false;
    return s;
}

// start is the index of the first sample on the time axis, so a later buffer can continue an
// earlier one without a jump in phase.
std::vector<float> sine(double freq, double amplitude, std::size_t n, std::size_t start = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(amplitude *
                                  std::sin(2.0 * std::numbers::pi * freq * double(start + i) / kRate));
    }
    return v;
}

std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Needs a non-empty span, since the sum is divided by its size.
double rms(std::span<const float> v) {
    double sum = 0.0;
    for (float x : v) sum += double(x) * x;
    return std::sqrt(sum / double(v.size()));
}

double peak(std::span<const float> v) {
    double p = 0.0;
    for (float x : v) p = std::max(p, double(std::abs(x)));
    return p;
}

// Steady-state gain in dB of a sine through the enhancer, after one second.
double sine_gain_db(const VoiceSettings& s, double freq) {
    VoiceEnhancer e(s);
    std::vector<float> x = sine(freq, 0.1, 48000);
    std::vector<float> y = x;
    e.process(y);
    // Only the second half of the signal is compared, so the filters' start-up does not count.
    // Both spans cover the same samples, and the sine's own level cancels out.
    const std::span<const float> tail_in(x.data() + 24000, 24000);
    const std::span<const float> tail_out(y.data() + 24000, 24000);
    return 20.0 * std::log10(rms(tail_out) / rms(tail_in));
}

TEST(VoiceEnhancer, NeutralSettingsPassTheSignalUnchanged) {
    VoiceEnhancer e(neutral());
    const std::vector<float> x = noise(4800, 1);
    std::vector<float> y = x;
    // With the compressor off the reported reduction is exactly 0, and bypassed bands leave each
    // float as it was.
    EXPECT_EQ(e.process(y), 0.0f);
    EXPECT_EQ(y, x);
    // An empty buffer is valid input and reports no reduction.
    std::vector<float> empty;
    EXPECT_EQ(e.process(empty), 0.0f);
}

struct ResponseCase {
    const char* name;
    // Changes one thing in the neutral settings. A plain function pointer is enough because the
    // lambdas capture nothing.
    void (*tweak)(VoiceSettings&);
    double freq;
    double want_db;
    double tolerance_db;
};

class Response : public testing::TestWithParam<ResponseCase> {};

// Only the stage touched by tweak is active, so the measured gain belongs to it alone.
TEST_P(Response, ShapesTheSpectrumAsDesigned) {
    VoiceSettings s = neutral();
    GetParam().tweak(s);
    EXPECT_NEAR(sine_gain_db(s, GetParam().freq), GetParam().want_db, GetParam().tolerance_db);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, Response,
    testing::Values(
        // A second-order high-pass falls by 12 dB per octave below its corner.
        ResponseCase{"high_pass_two_octaves_below", [](VoiceSettings& s) { s.high_pass_enabled = true; },
                     20.0, -24.1, 0.3},
        ResponseCase{"high_pass_at_corner", [](VoiceSettings& s) { s.high_pass_enabled = true; }, 80.0, -3.01,
                     0.05},
        ResponseCase{"high_pass_passband", [](VoiceSettings& s) { s.high_pass_enabled = true; }, 2000.0, 0.0,
                     0.01},
        ResponseCase{"low_shelf_boost", [](VoiceSettings& s) { s.low_gain_db = 6.0f; }, 20.0, 6.0, 0.2},
        ResponseCase{"low_shelf_above", [](VoiceSettings& s) { s.low_gain_db = 6.0f; }, 4000.0, 0.0, 0.05},
        ResponseCase{"mid_peak_centre", [](VoiceSettings& s) { s.mid_gain_db = -9.0f; }, 2500.0, -9.0, 0.02},
        ResponseCase{"mid_peak_far", [](VoiceSettings& s) { s.mid_gain_db = -9.0f; }, 100.0, 0.0, 0.1},
        ResponseCase{"high_shelf_cut", [](VoiceSettings& s) { s.high_gain_db = -6.0f; }, 20000.0, -6.0, 0.3},
        ResponseCase{"high_shelf_below", [](VoiceSettings& s) { s.high_gain_db = -6.0f; }, 200.0, 0.0, 0.05},
        ResponseCase{"output_gain", [](VoiceSettings& s) { s.output_gain_db = -18.0f; }, 1000.0, -18.0,
                     1e-4}),
    [](const auto& info) { return std::string(info.param.name); });

// Compressor at threshold -24 dB, ratio 3, knee 6 dB on a steady level
// (a constant signal, so that the level does not ripple).
struct CompressorCase {
    const char* name;
    double level_db;
    float makeup_db;
    // Reduction before make-up gain, as process() reports it.
    double want_reduction_db;
};

class Compressor : public testing::TestWithParam<CompressorCase> {};

TEST_P(Compressor, ReducesASteadyLevelByTheStaticCurve) {
    const CompressorCase& c = GetParam();
    VoiceSettings s = neutral();
    s.comp_enabled = true;
    s.comp_makeup_db = c.makeup_db;
    VoiceEnhancer e(s);
    const float level = static_cast<float>(std::pow(10.0, c.level_db / 20.0));
    std::vector<float> hop(480, level);
    float reduction = 0.0f;
    // One hundred hops of 480 samples are one second, long enough for the detector to settle at
    // the default attack of 5 ms. The hop is refilled each time because process() overwrites it.
    for (int i = 0; i < 100; ++i) {
        std::fill(hop.begin(), hop.end(), level);
        reduction = e.process(hop);
    }
    EXPECT_NEAR(reduction, c.want_reduction_db, 1e-3);
    const double out_db = 20.0 * std::log10(hop.back());
    // Make-up raises the output but not the reported reduction: -12 dB less 8 plus 4 gives -16 dB.
    EXPECT_NEAR(out_db, c.level_db - c.want_reduction_db + c.makeup_db, 1e-3);
}

// With ratio 3 the slope is 2/3. A level of -12 dB is 12 over the threshold, giving 8 dB. At -25
// dB it is 1 under, so 2 dB into the knee: 2 * 2 * (2/3) / 12 = 0.22 dB. At -30 dB it lies below
// the knee, which starts at -27 dB, and nothing is reduced.
INSTANTIATE_TEST_SUITE_P(Levels, Compressor,
                         testing::Values(CompressorCase{"above_knee", -12.0, 0.0f, 8.0},
                                         CompressorCase{"inside_knee", -25.0, 0.0f, 4.0 * (2.0 / 3.0) / 12.0},
                                         CompressorCase{"below_knee", -30.0, 0.0f, 0.0},
                                         CompressorCase{"with_makeup", -12.0, 4.0f, 8.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceEnhancer, CompressorSwitchedOnFromOffGlidesOnlyItsMix) {
    VoiceSettings s = neutral();
    s.comp_attack_ms = 0.1f;  // settles within a few dozen samples
    // Built with the compressor off, so set_settings() makes threshold and ratio jump. If they
    // glided as well, the reduction would not follow a straight line.
    VoiceEnhancer e(s);
    s.comp_enabled = true;
    s.comp_threshold_db = -40.0f;
    s.comp_ratio = 4.0f;
    e.set_settings(s);
    // -12 dB is 28 dB over the new threshold: 21 dB of reduction at full mix.
    const float level = static_cast<float>(std::pow(10.0, -12.0 / 20.0));
    for (int k = 1; k <= 1440; ++k) {
        float x = level;
        // One sample per call makes the return value the reduction of that very sample.
        const float r = e.process(std::span(&x, 1));
        if (k == 360 || k == 720 || k == 1080 || k == 1440) {
            // The mix rises evenly over 1440 samples, or 30 ms: a quarter of the way, at sample
            // 360, the reduction is 5.25 dB.
            EXPECT_NEAR(r, 21.0 * k / 1440.0, 0.02) << "sample " << k;
        }
    }
}

TEST(VoiceEnhancer, BandLeavesBypassAtOnceAndGlides) {
    VoiceEnhancer e(neutral());
    std::vector<float> warm = sine(2500.0, 0.1, 4800);
    e.process(warm);

    VoiceSettings boosted = neutral();
    boosted.mid_gain_db = 6.0f;
    e.set_settings(boosted);
    // Starts at sample 4800, where the warm-up ended, so the sine runs on without a break.
    std::vector<float> x = sine(2500.0, 0.1, 4800, 4800);
    std::vector<float> y = x;
    e.process(y);
    // A window of 96 samples holds five whole periods of 2500 Hz. The middle one is centred on
    // sample 720, half of the 1440-sample glide, where 3 of the 6 dB are reached. The last starts
    // at 2400, well after its end.
    const double start = peak(std::span(y).subspan(0, 96)) / 0.1;
    const double middle = peak(std::span(y).subspan(672, 96)) / 0.1;
    const double after = peak(std::span(y).subspan(2400, 960)) / 0.1;
    EXPECT_LT(start, 1.05);
    // A small gain alone could also mean the band was still bypassed; a changed signal shows that
    // it is running.
    EXPECT_NE(std::vector(y.begin(), y.begin() + 96), std::vector(x.begin(), x.begin() + 96));
    EXPECT_NEAR(middle, std::pow(10.0, 3.0 / 20.0), 0.08);
    EXPECT_NEAR(after, std::pow(10.0, 6.0 / 20.0), 0.002);

    // Back to 0 dB: once the glide is over and the state has died away the
    // band is out of the path again, so the signal passes bit for bit.
    e.set_settings(neutral());
    std::vector<float> fade = sine(2500.0, 0.1, 1440, 9600);
    e.process(fade);
    // Silence gives the filter state time to fall below the bypass limit, which a continuing sine
    // would prevent.
    std::vector<float> silence(4800, 0.0f);
    e.process(silence);
    const std::vector<float> z = noise(960, 2);
    std::vector<float> out = z;
    e.process(out);
    // Fresh noise is compared exactly, so a band still in the path with some state left could show
    // up.
    EXPECT_EQ(out, z);
}

TEST(VoiceEnhancer, ResetEndsEveryGlideAndClearsState) {
    VoiceSettings s = neutral();
    s.high_pass_enabled = true;
    s.mid_gain_db = 6.0f;
    VoiceEnhancer e(s);
    std::vector<float> dirty = noise(4800, 3);
    // Fills the filter states, so that reset() has something to clear.
    e.process(dirty);
    s.output_gain_db = -18.0f;
    s.low_gain_db = 3.0f;
    e.set_settings(s);
    // Called before any sample is processed under the new settings, so the output gain and low
    // shelf still have their whole glides ahead.
    e.reset();

    // Built directly with the final settings, with no glide and no past signal: the state that
    // reset() must reach.
    VoiceEnhancer fresh(s);
    const std::vector<float> x = noise(2400, 4);
    std::vector<float> a = x;
    std::vector<float> b = x;
    e.process(a);
    fresh.process(b);
    EXPECT_EQ(a, b);
}

// Gives each stage something to do, so a fault in any of them can affect the result.
VoiceSettings busy() {
    VoiceSettings s;
    s.high_pass_enabled = true;
    s.low_gain_db = 3.0f;
    s.mid_gain_db = -4.0f;
    s.high_gain_db = 2.0f;
    s.comp_enabled = true;
    s.comp_threshold_db = -30.0f;
    s.output_gain_db = 2.0f;
    return s;
}

TEST(VoiceEnhancer, NonFiniteInputCountsAsSilence) {
    std::vector<float> bad = noise(960, 5);
    std::vector<float> zeroed = bad;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Two neighbouring bad samples and a later one cover NaN and both infinities. The other buffer
    // has plain zeros in the same places.
    for (std::size_t i : {10u, 11u, 500u}) {
        bad[i] = (i == 11u) ? -inf : (i == 500u ? inf : nan);
        zeroed[i] = 0.0f;
    }
    VoiceEnhancer a(busy());
    VoiceEnhancer b(busy());
    a.process(bad);
    b.process(zeroed);
    // Comparing the whole buffer also covers the samples after each bad value, which would differ
    // if it had entered a filter state.
    EXPECT_EQ(bad, zeroed);
}

TEST(VoiceEnhancer, OutputDoesNotDependOnBlockSizes) {
    const std::vector<float> x = noise(12000, 6);
    VoiceSettings changed = busy();
    changed.mid_freq_hz = 900.0f;
    changed.comp_ratio = 6.0f;
    changed.high_pass_hz = 200.0f;
    // Then the compressor fades out, so its mix reaches 0 inside a block.
    VoiceSettings off = changed;
    off.comp_enabled = false;
    struct Switch {
        std::size_t at;
        VoiceSettings settings;
    };
    // The second change comes 2500 samples after the first, when the 1440-sample glides are over.
    // The compressor's fade then ends near sample 8740.
    const std::vector<Switch> switches = {{4800, changed}, {7300, off}};

    VoiceEnhancer whole(busy());
    std::vector<float> a = x;
    std::size_t from = 0;
    for (const Switch& s : switches) {
        whole.process(std::span(a).subspan(from, s.at - from));
        whole.set_settings(s.settings);
        from = s.at;
    }
    whole.process(std::span(a).subspan(from));

    VoiceEnhancer pieces(busy());
    std::vector<float> b = x;
    std::mt19937 rng(7);
    std::size_t pos = 0;
    std::size_t next = 0;
    while (pos < b.size()) {
        if (next < switches.size() && pos == switches[next].at) {
            pieces.set_settings(switches[next].settings);
            ++next;
        }
        // A piece never crosses a switch, so both enhancers get new settings at exactly the same
        // sample.
        const std::size_t limit = next < switches.size() ? switches[next].at : b.size();
        // Pieces of 1 to 37 samples start and stop at many positions between two coefficient
        // updates.
        const std::size_t n = std::min<std::size_t>(1 + rng() % 37, limit - pos);
        pieces.process(std::span(b).subspan(pos, n));
        pos += n;
    }
    // Guards the test itself: both changes must have been applied to the pieces.
    EXPECT_EQ(next, switches.size());
    EXPECT_EQ(a, b);
}

TEST(VoiceEnhancer, ProcessingAndGlidingAllocateNothing) {
    VoiceEnhancer e(busy());
    std::vector<float> hop = noise(480, 8);
    VoiceSettings other = busy();
    other.mid_gain_db = 5.0f;
    other.comp_enabled = false;
    // Counting starts here, after the buffer and the enhancer exist, so only set_settings() and
    // process() are measured.
    vlmx::testing::AllocationScope scope;
    for (int i = 0; i < 2000; ++i) {
        // Settings alternate every 100 hops, one second apart, so the loop covers glides, rest,
        // and the compressor fading out and in.
        if (i % 100 == 0) {
            e.set_settings(i % 200 == 0 ? other : busy());
        }
        e.process(hop);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
