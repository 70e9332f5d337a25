// Cost of one 480-sample hop (10 ms at 48 kHz) through the background mixer:
// two steady layers, all eight slots, and eight slots with one layer replaced
// (a 2400-sample equal-power crossfade) every few hops, with ducking on.
// Reports the median and p99 of single hops in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio_mixer/mixer.hpp"
#include "bench_common/hop_times.hpp"

namespace {

using audio_mixer::Mixer;
using audio_mixer::MixerLayer;

constexpr std::size_t kHop = 480;

// A looping white-noise table: a cheap source that still touches memory.
class LoopSource : public sound_library::SoundSource {
public:
    explicit LoopSource(unsigned seed) : table_(48000) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-0.1f, 0.1f);
        for (float& x : table_) x = d(rng);
    }
    bool render(std::span<float> out) override {
        for (float& x : out) {
            x = table_[pos_];
            pos_ = pos_ + 1 == table_.size() ? 0 : pos_ + 1;
        }
        return true;
    }

private:
    std::vector<float> table_;
    std::size_t pos_ = 0;
};

void run(benchmark::State& state, std::size_t layers, std::size_t replace_every) {
    Mixer m = Mixer::with_capacity(kHop, 8);
    for (std::size_t i = 0; i < layers; ++i) {
        (void)m.try_add_layer("layer", std::make_unique<LoopSource>(unsigned(i)), 0.5f);
    }
    audio_mixer::DuckingParams ducking;
    ducking.enabled = true;
    m.set_ducking(ducking);
    // Spare sources for replacements; retired ones come back to this pool.
    std::vector<std::unique_ptr<sound_library::SoundSource>> pool;
    for (unsigned i = 0; i < 16; ++i) pool.push_back(std::make_unique<LoopSource>(100 + i));
    pool.reserve(64);

    std::vector<float> hop(kHop);
    bench_common::HopTimes times;
    std::size_t n = 0;
    for (auto _ : state) {
        const float voice = (n / 50) % 2 == 0 ? 0.05f : 0.0f;  // half a second of voice, half of silence
        std::fill(hop.begin(), hop.end(), voice);
        times.time([&] {
            if (replace_every != 0 && n % replace_every == 0 && !pool.empty()) {
                MixerLayer l{"layer", std::move(pool.back()), 0.5f, false};
                pool.pop_back();
                auto put = m.put_layer(n / replace_every % 8, std::move(l));
                if (!put) pool.push_back(std::move(put.error().layer.source));
            }
            benchmark::DoNotOptimize(m.process(hop));
            while (auto r = m.take_retired()) pool.push_back(std::move(r->source));
        });
        benchmark::DoNotOptimize(hop.data());
        ++n;
    }
    times.report(state);
}

void BM_MixerHopTwoLayers(benchmark::State& state) { run(state, 2, 0); }
void BM_MixerHopEightLayers(benchmark::State& state) { run(state, 8, 0); }
void BM_MixerHopEightLayersReplacing(benchmark::State& state) { run(state, 8, 3); }

}  // namespace

BENCHMARK(BM_MixerHopTwoLayers);
BENCHMARK(BM_MixerHopEightLayers);
BENCHMARK(BM_MixerHopEightLayersReplacing);
