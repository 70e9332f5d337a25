// Cost of one 480-sample frame (10 ms of audio) through the denoiser alone and
// through the noise-suppressor adapter, on noisy speech-like input so that the
// network and the pitch filter run every frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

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
        const float t = static_cast<float>(i) / 48000.0f;
        v[i] = scale * (0.3f * std::sin(2.0f * 3.14159265f * 170.0f * t) * (0.6f + 0.4f * std::sin(12.0f * t)) +
                        noise(rng));
    }
    return v;
}

void BM_DenoiseFrame(benchmark::State& state) {
    const auto input = fixture(32768.0f);
    auto denoiser = quietgrain::denoise::DenoiseState::create();
    std::vector<float> out(HOP);
    std::size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(denoiser->process_frame(out, std::span<const float>(input.data() + f * HOP, HOP)));
        benchmark::ClobberMemory();
        f = (f + 1) % HOPS;
    }
}
BENCHMARK(BM_DenoiseFrame)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_RnnoiseSuppressorHop(benchmark::State& state) {
    const auto input = fixture(1.0f);
    noise_suppression::rnnoise::RnnoiseSuppressor suppressor(-30.0f);
    std::vector<float> out(HOP);
    std::size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(suppressor.process(std::span<const float>(input.data() + f * HOP, HOP), out));
        benchmark::ClobberMemory();
        f = (f + 1) % HOPS;
    }
}
BENCHMARK(BM_RnnoiseSuppressorHop)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
