// Cost of rendering one 480-sample hop from a background source: each noise
// colour, and a short looping clip whose every pass is a quarter crossfade.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "sound_library/clip.hpp"
#include "sound_library/noise.hpp"

namespace {

using sound_library::noise::NoiseColor;
using sound_library::noise::NoiseGenerator;

constexpr std::size_t kHop = 480;

void BM_NoiseHop(benchmark::State& state) {
    NoiseGenerator g(1, static_cast<NoiseColor>(state.range(0)));
    std::vector<float> hop(kHop);
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.render(hop));
        benchmark::DoNotOptimize(hop.data());
    }
}

// A clip of 2880 samples loops with a 720-sample crossfade: a quarter of
// every pass is crossfaded, the worst case of a short clip.
void BM_ClipHopShortLoop(benchmark::State& state) {
    std::vector<float> samples(2880);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * static_cast<float>(i));
    sound_library::clip::ClipPlayer p(std::make_shared<const std::vector<float>>(std::move(samples)));
    std::vector<float> hop(kHop);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.render(hop));
        benchmark::DoNotOptimize(hop.data());
    }
}

}  // namespace

BENCHMARK(BM_NoiseHop)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ClipHopShortLoop);
