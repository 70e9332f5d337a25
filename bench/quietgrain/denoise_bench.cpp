// Cost of one 480-sample frame (10 ms of audio at 48 kHz): the denoiser alone,
// the noise-suppressor adapter, and the whole voice chain in CleanVoice mode
// with RNNoise. The input is noisy speech-like sound, so the network and the
// pitch filter run on every frame. Reports the median and p99 of single
// frames in microseconds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "bench_common/hop_times.hpp"
#include "noise_suppression/rnnoise.hpp"
#include "quietgrain/denoise.hpp"

namespace {

constexpr std::size_t HOP = 480;
constexpr std::size_t HOPS = 500;

std::vector<float> fixture(float scale) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v(HOP * HOPS);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float t =
            static_cast<float>(i) / static_cast<float>(audio_core::pipeline::Pipeline::kSampleRate);
        v[i] =
            scale * (0.3f * std::sin(2.0f * 3.14159265f * 170.0f * t) * (0.6f + 0.4f * std::sin(12.0f * t)) +
                     noise(rng));
    }
    return v;
}

// Times every frame on its own, so that the median and p99 are those of frames.
template <class Frame>
void time_frames(benchmark::State& state, Frame&& frame) {
    bench_common::HopTimes times;
    std::size_t n = 0;
    for (auto _ : state) times.time([&] { frame(n++ % HOPS); });
    times.report(state);
}

void BM_DenoiseFrame(benchmark::State& state) {
    const auto input = fixture(32768.0f);
    auto denoiser = quietgrain::denoise::DenoiseState::create();
    std::vector<float> out(HOP);
    time_frames(state, [&](std::size_t f) {
        benchmark::DoNotOptimize(
            denoiser->process_frame(out, std::span<const float>(input.data() + f * HOP, HOP)));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_DenoiseFrame)->Unit(benchmark::kMicrosecond);

void BM_RnnoiseSuppressorHop(benchmark::State& state) {
    const auto input = fixture(1.0f);
    noise_suppression::rnnoise::RnnoiseSuppressor suppressor(-30.0f);
    std::vector<float> out(HOP);
    time_frames(state, [&](std::size_t f) {
        benchmark::DoNotOptimize(
            suppressor.process(std::span<const float>(input.data() + f * HOP, HOP), out));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_RnnoiseSuppressorHop)->Unit(benchmark::kMicrosecond);

void BM_ChainHopCleanVoiceRnnoise(benchmark::State& state) {
    const auto input = fixture(1.0f);
    audio_core::pipeline::PipelineConfig config;
    config.echo = audio_core::pipeline::EchoConfig{};
    config.voice = config.voice.validated();
    config.auto_mic_level = true;
    config.attenuation_db = -30.0f;
    config.mode =
        audio_core::pipeline::PipelineMode::named(audio_core::pipeline::PipelineMode::Kind::CleanVoice);
    auto pipeline = audio_core::pipeline::Pipeline::create(
        config, std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(config.attenuation_db));
    if (!pipeline) {
        state.SkipWithError(pipeline.error().full_text().c_str());
        return;
    }
    const std::vector<float> reference(HOP, 0.0f);
    std::vector<float> out(HOP);
    time_frames(state, [&](std::size_t f) {
        benchmark::DoNotOptimize(pipeline->process_with_reference(
            std::span<const float>(input.data() + f * HOP, HOP), reference, out));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_ChainHopCleanVoiceRnnoise)->Unit(benchmark::kMicrosecond);

}  // namespace
