// Per-hop cost of the voice chain's level stages and of the whole chain
// without a noise suppressor: one 480-sample hop (10 ms at 48 kHz) each.
// Reports the median and p99 of single hops in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_core/agc.hpp"
#include "audio_core/limiter.hpp"
#include "audio_core/pipeline.hpp"
#include "bench_common/hop_times.hpp"

namespace {

using namespace audio_core;
using Kind = pipeline::PipelineMode::Kind;

constexpr std::size_t kHop = 480;

// Speech-like test signal: a tone whose level rises and falls over seconds,
// with occasional peaks above full scale.
std::vector<float> signal(std::size_t hops) {
    std::vector<float> v(hops * kHop);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(pipeline::Pipeline::kSampleRate);
        const float envelope = 0.05f + 0.5f * (0.5f + 0.5f * std::sin(2.0f * 3.14159f * 0.7f * t));
        v[i] = envelope * std::sin(2.0f * 3.14159f * 220.0f * t);
        if (i % 9000 == 0) v[i] = 1.4f;
    }
    return v;
}

class NoiseSource final : public sound_library::SoundSource {
public:
    explicit NoiseSource(std::uint32_t seed) : state_(seed) {}
    bool render(std::span<float> out) override {
        for (float& s : out) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            s = static_cast<float>(static_cast<std::int32_t>(state_)) * (0.1f / 2147483648.0f);
        }
        return true;
    }

private:
    std::uint32_t state_;
};

// Times every hop on its own, so that the median and p99 are those of hops.
template <class Hop>
void time_hops(benchmark::State& state, Hop&& hop) {
    bench_common::HopTimes times;
    std::size_t n = 0;
    for (auto _ : state) times.time([&] { hop(n++); });
    times.report(state);
}

constexpr std::size_t kSignalHops = 500;

void BM_AgcHop(benchmark::State& state) {
    const std::vector<float> in = signal(kSignalHops);
    std::vector<float> out(kHop);
    agc::InputAgc agc(kHop, agc::AgcConstants{});
    time_hops(state, [&](std::size_t n) {
        const std::span<const float> hop(in.data() + (n % kSignalHops) * kHop, kHop);
        benchmark::DoNotOptimize(agc.process(true, hop, out));
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_LimiterHop(benchmark::State& state) {
    const std::vector<float> in = signal(kSignalHops);
    std::vector<float> buf(kHop);
    limiter::Limiter limiter(96, -1.0f, 120.0f);
    time_hops(state, [&](std::size_t n) {
        std::copy_n(in.data() + (n % kSignalHops) * kHop, kHop, buf.data());
        benchmark::DoNotOptimize(limiter.process(buf));
        benchmark::DoNotOptimize(buf.data());
    });
}

void run_pipeline(benchmark::State& state, pipeline::Pipeline& p) {
    const std::vector<float> in = signal(kSignalHops);
    const std::vector<float> reference(kHop, 0.0f);
    std::vector<float> out(kHop);
    time_hops(state, [&](std::size_t n) {
        const std::span<const float> hop(in.data() + (n % kSignalHops) * kHop, kHop);
        benchmark::DoNotOptimize(p.process_with_reference(hop, reference, out));
        benchmark::DoNotOptimize(out.data());
    });
}

// Clean-voice mode without a suppressor: AGC, dry path, limiter, output gain.
void BM_ChainHop(benchmark::State& state) {
    pipeline::PipelineConfig config;
    config.echo = pipeline::EchoConfig{};
    config.auto_mic_level = true;
    config.mode = pipeline::PipelineMode::named(Kind::CleanVoice);
    auto p = pipeline::Pipeline::create(config, nullptr);
    if (!p) {
        state.SkipWithError(p.error().full_text().c_str());
        return;
    }
    run_pipeline(state, *p);
}

// The same with the voice enhancer (high-pass, three bands, compressor) and
// two background layers with ducking.
void BM_ChainHopEnhancerAndLayers(benchmark::State& state) {
    pipeline::PipelineConfig config;
    config.echo = pipeline::EchoConfig{};
    config.auto_mic_level = true;
    config.mode = pipeline::PipelineMode::make_custom(false, true, true);
    config.voice.low_gain_db = 3.0f;
    config.voice.mid_gain_db = -2.0f;
    config.voice.high_gain_db = 4.0f;
    config.voice.comp_enabled = true;
    config.voice = config.voice.validated();
    auto p = pipeline::Pipeline::create(config, nullptr);
    if (!p) {
        state.SkipWithError(p.error().full_text().c_str());
        return;
    }
    for (std::uint32_t seed : {1u, 2u}) {
        if (!p->mixer().try_add_layer("noise", std::make_unique<NoiseSource>(seed), 0.3f)) {
            state.SkipWithError("cannot add a layer");
            return;
        }
    }
    p->apply(pipeline::SetDucking{pipeline::DuckingParams{.enabled = true}});
    run_pipeline(state, *p);
}

BENCHMARK(BM_AgcHop);
BENCHMARK(BM_LimiterHop);
BENCHMARK(BM_ChainHop);
BENCHMARK(BM_ChainHopEnhancerAndLayers);

}  // namespace
