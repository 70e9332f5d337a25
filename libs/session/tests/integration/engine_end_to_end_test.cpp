// From settings to a running engine on simulated devices: the builders'
// configuration and pipeline, a sine into the simulated microphone, and
// what comes out of the simulated output.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

#include "audio_engine/engine.hpp"
#include "session/build.hpp"
#include "sound_library/noise.hpp"

namespace {

using namespace session::settings;
using audio_engine::engine::Engine;

constexpr double kRate = 48000.0;
constexpr double kSineHz = 440.0;
constexpr double kSineAmplitude = 0.3;
constexpr std::size_t kBlock = 480;

struct EngineRun {
    std::vector<float> output;
    audio_engine::status::EngineStatus status;
};

constexpr std::size_t kToneEnd = 120000;  // 2.5 s of the tone, then silence
constexpr std::size_t kRunLength = 192000;

// Feeds the tone and then silence in real time, one 10 ms block in and one
// out.
EngineRun run_engine(audio_core::pipeline::Pipeline pipeline, const Settings& settings) {
    audio_engine::config::SimConfig config;
    config.engine = session::build::engine_config(settings);
    auto started = Engine::start_simulated(std::move(pipeline), config);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return {};
    EngineRun run;
    std::vector<float> in(kBlock), out(kBlock);
    const std::size_t blocks = kRunLength / kBlock;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            const double n = static_cast<double>(b * kBlock + i);
            in[i] = n < kToneEnd ? static_cast<float>(kSineAmplitude *
                                                      std::sin(2 * std::numbers::pi * kSineHz * n / kRate))
                                 : 0.0f;
        }
        started->capture.push_interleaved<float>(in);
        started->playback.fill_interleaved<float>(std::span<float>(out));
        run.output.insert(run.output.end(), out.begin(), out.end());
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    run.status = started->engine.status();
    std::move(started->engine).stop();
    return run;
}

// The tone in y[from, to), fitted by least squares block by block (a
// denoiser's gain moves from frame to frame) with its first harmonics (it
// may distort the tone too): the mean amplitude at kSineHz, and y with the
// whole fitted tone taken out.
struct ToneFit {
    double amplitude = 0.0;
    std::vector<float> rest;
};

ToneFit fit_tone(const std::vector<float>& y, std::size_t from, std::size_t to) {
    constexpr int kHarmonics = 6;
    constexpr std::size_t kFitBlock = 960;  // 20 ms, a whole number of cycles of every harmonic
    ToneFit fit;
    std::size_t blocks = 0;
    for (std::size_t start = from; start + kFitBlock <= to; start += kFitBlock, ++blocks) {
        std::vector<float> rest(y.begin() + static_cast<std::ptrdiff_t>(start),
                                y.begin() + static_cast<std::ptrdiff_t>(start + kFitBlock));
        for (int k = 1; k <= kHarmonics; ++k) {
            // Whole cycles keep the harmonics orthogonal, so one at a time will do.
            double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
            for (std::size_t i = 0; i < kFitBlock; ++i) {
                const double w = 2 * std::numbers::pi * kSineHz * k * static_cast<double>(start + i) / kRate;
                const double s = std::sin(w), c = std::cos(w);
                ss += s * s, cc += c * c, sc += s * c, ys += rest[i] * s, yc += rest[i] * c;
            }
            const double det = ss * cc - sc * sc;
            const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
            if (k == 1) fit.amplitude += std::hypot(a, b);
            for (std::size_t i = 0; i < kFitBlock; ++i) {
                const double w = 2 * std::numbers::pi * kSineHz * k * static_cast<double>(start + i) / kRate;
                rest[i] -= static_cast<float>(a * std::sin(w) + b * std::cos(w));
            }
        }
        fit.rest.insert(fit.rest.end(), rest.begin(), rest.end());
    }
    fit.amplitude /= static_cast<double>(std::max<std::size_t>(blocks, 1));
    return fit;
}

// RMS of `y` against that of as many samples of the layer's own sequence:
// the layer's linear level in the output.
double level(std::span<const float> y, std::span<const float> layer) {
    auto energy = [](std::span<const float> v) {
        double e = 0;
        for (float x : v) e += double(x) * x;
        return e;
    };
    return std::sqrt(energy(y) / energy(layer.first(y.size())));
}

// Output windows: well inside the tone, and after it has gone.
constexpr std::size_t kToneFrom = 48000, kToneTo = 110000;
constexpr std::size_t kQuietFrom = 140000, kQuietTo = 190000;

Settings with_pink_layer() {
    Settings s;
    // The default mode plays no background; this one keeps noise removal
    // and plays the layers.
    s.mode = ModeSetting::NoiseReplacement;
    s.layers = {LayerSettings{NoiseSource{NoiseColorSetting::Pink}, -20.0f, false}};
    return s;
}

std::vector<float> pink_sequence(std::size_t n) {
    std::vector<float> v(n);
    sound_library::noise::NoiseGenerator(0, sound_library::noise::NoiseColor::Pink).render(v);
    return v;
}

TEST(EngineFromSettings, TheVoiceComesOutWithTheLayerUnderItAtItsLevel) {
    const Settings s = with_pink_layer();
    auto pipeline = session::build::build_pipeline_with_suppressor(s, session::build::rnnoise_suppressor(s));
    ASSERT_TRUE(pipeline) << pipeline.error().message();
    const EngineRun run = run_engine(std::move(*pipeline), s);
    ASSERT_EQ(run.output.size(), kRunLength);
    EXPECT_EQ(run.status.model, "RNNoise");
    EXPECT_EQ(run.status.suppressor_state, 3);  // running
    EXPECT_EQ(run.status.suppressor_errors, 0u);

    const std::vector<float> pink = pink_sequence(kRunLength);
    const ToneFit tone = fit_tone(run.output, kToneFrom, kToneTo);
    EXPECT_GT(tone.amplitude, 0.03);  // levelled by the automatic mic level, but there
    EXPECT_NEAR(level(tone.rest, pink), 0.1, 0.008);
    const std::span<const float> quiet = std::span(run.output).subspan(kQuietFrom, kQuietTo - kQuietFrom);
    EXPECT_NEAR(level(quiet, pink), 0.1, 0.006);
}

TEST(EngineFromSettings, TheDeepFilteringChoiceRunsThatModel) {
    const Settings s = with_pink_layer();
    auto suppressor =
        session::build::deepfilter_suppressor(s, noise_suppression::ModelSource::Embedded{false});
    ASSERT_TRUE(suppressor) << suppressor.error().message();
    auto pipeline = session::build::build_pipeline_with_suppressor(s, std::move(*suppressor));
    ASSERT_TRUE(pipeline) << pipeline.error().message();
    const EngineRun run = run_engine(std::move(*pipeline), s);
    ASSERT_EQ(run.output.size(), kRunLength);
    EXPECT_EQ(run.status.model, "DeepFilterNet3");
    EXPECT_EQ(run.status.suppressor_state, 3);
    EXPECT_EQ(run.status.suppressor_errors, 0u);

    // A steady tone is noise to this model: it goes, the layer stays.
    const std::vector<float> pink = pink_sequence(kRunLength);
    const ToneFit tone = fit_tone(run.output, kToneFrom, kToneTo);
    EXPECT_LT(tone.amplitude, 0.01);
    EXPECT_NEAR(level(tone.rest, pink), 0.1, 0.008);
    const std::span<const float> quiet = std::span(run.output).subspan(kQuietFrom, kQuietTo - kQuietFrom);
    EXPECT_NEAR(level(quiet, pink), 0.1, 0.006);
}

}  // namespace
