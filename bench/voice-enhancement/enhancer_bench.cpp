// Cost of one 480-sample hop (10 ms at 48 kHz) through the voice enhancer:
// neutral (everything bypassed), every stage on and steady, and every stage
// on while its parameters glide (coefficients recomputed every 4 samples).
// Reports the median and p99 of single hops in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio_core/pipeline/sample_rate.hpp"
#include "bench_common/hop_times.hpp"
#include "voice_enhancement/enhancer.hpp"

namespace {

using voice_enhancement::enhancer::VoiceEnhancer;
using voice_enhancement::settings::VoiceSettings;

constexpr std::size_t kHop = 480;

std::vector<float> speech_like() {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(kHop * 100);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(audio_core::pipeline::kSampleRate);
        v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * t) * (0.6f + 0.4f * std::sin(9.0f * t)) +
               noise(rng);
    }
    return v;
}

VoiceSettings all_on(float mid_gain) {
    VoiceSettings s;
    s.high_pass_enabled = true;
    s.low_gain_db = 3.0f;
    s.mid_gain_db = mid_gain;
    s.high_gain_db = 2.0f;
    s.comp_enabled = true;
    s.comp_threshold_db = -30.0f;
    s.output_gain_db = 1.0f;
    return s;
}

void run(benchmark::State& state, const VoiceSettings& first, const VoiceSettings* second) {
    VoiceEnhancer e(first);
    const std::vector<float> input = speech_like();
    std::vector<float> hop(kHop);
    bench_common::HopTimes times;
    std::size_t n = 0;
    for (auto _ : state) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>((n % 100) * kHop), kHop, hop.begin());
        times.time([&] {
            // A new target every 3 hops keeps a glide running all the time.
            if (second != nullptr && n % 3 == 0) e.set_settings((n / 3) % 2 == 0 ? *second : first);
            benchmark::DoNotOptimize(e.process(hop));
        });
        benchmark::DoNotOptimize(hop.data());
        ++n;
    }
    times.report(state);
}

void BM_EnhancerHopNeutral(benchmark::State& state) {
    VoiceSettings s;
    s.high_pass_enabled = false;
    run(state, s, nullptr);
}

void BM_EnhancerHopAllStages(benchmark::State& state) { run(state, all_on(-4.0f), nullptr); }

void BM_EnhancerHopAllStagesGliding(benchmark::State& state) {
    const VoiceSettings other = [] {
        VoiceSettings s = all_on(5.0f);
        s.mid_freq_hz = 900.0f;
        s.high_pass_hz = 150.0f;
        s.comp_ratio = 5.0f;
        return s;
    }();
    run(state, all_on(-4.0f), &other);
}

}  // namespace

BENCHMARK(BM_EnhancerHopNeutral);
BENCHMARK(BM_EnhancerHopAllStages);
BENCHMARK(BM_EnhancerHopAllStagesGliding);
