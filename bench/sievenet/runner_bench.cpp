// Cost of one 480-sample hop (10 ms of audio) through the deep-filtering
// runner with the standard model: analysis, features, the encoder and both
// decoders, filtering and synthesis, single thread. Every hop is timed on its
// own, and the median and 99th percentile are reported beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common/hop_times.hpp"
#include "sievenet/runner.hpp"

namespace {

constexpr std::size_t HOP = 480;
constexpr std::size_t HOPS = 500;

std::vector<float> fixture() {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v(HOP * HOPS);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 170.0f * t) * (0.6f + 0.4f * std::sin(12.0f * t)) +
               noise(rng);
    }
    return v;
}

sievenet::runner::SieveRunner standard_runner(bool both_stages) {
    auto params = sievenet::runner::SieveParams::from_file(std::string(VLMX_MODELS_DIR) +
                                                           "/dfn3/DeepFilterNet3_onnx.tar.gz");
    if (!params) throw std::runtime_error(params.error().full_text());
    sievenet::runner::RunnerSettings settings;
    settings.atten_lim_db = 100.0f;
    if (both_stages) {
        // Every hop runs the encoder and both decoders: the most a hop costs.
        settings.lsnr_min_db = -1e9f;
        settings.lsnr_max_erb_db = 1e9f;
        settings.lsnr_max_df_db = 1e9f;
    }
    auto runner = sievenet::runner::SieveRunner::create(std::move(*params), settings);
    if (!runner) throw std::runtime_error(runner.error().error.full_text());
    return std::move(*runner);
}

void hop_benchmark(benchmark::State& state, bool both_stages) {
    const auto input = fixture();
    auto runner = standard_runner(both_stages);
    std::vector<float> out(HOP);
    bench_common::HopTimes times;
    std::size_t f = 0;
    for (auto _ : state) {
        state.SetIterationTime(times.time([&] {
            auto r = runner.process({input.data() + f * HOP, 1, HOP, HOP}, {out.data(), 1, HOP, HOP});
            benchmark::DoNotOptimize(r);
        }));
        benchmark::ClobberMemory();
        f = (f + 1) % HOPS;
    }
    times.report(state);
}

void BM_RunnerHopBothStages(benchmark::State& state) { hop_benchmark(state, true); }
void BM_RunnerHopStandardSettings(benchmark::State& state) { hop_benchmark(state, false); }

BENCHMARK(BM_RunnerHopBothStages)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_RunnerHopStandardSettings)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
