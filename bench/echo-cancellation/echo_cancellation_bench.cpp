// Cost of one 10 ms hop (480 samples at 48 kHz) of echo cancellation, ours
// against the speexdsp comparator (200 ms filter and its residual echo
// suppressor) on the same far-end noise and room, in the same run; and the
// whole voice chain with RNNoise and the echo stage switched on. Reports
// median and p99 per hop.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "bench_common/hop_times.hpp"
#include "echo_cancellation/canceller.hpp"
#include "echo_wav/scenario.hpp"
#include "noise_suppression/rnnoise.hpp"
#include "speex_comparator.hpp"

namespace {

namespace sc = echo_wav::scenario;
constexpr std::size_t kHop = 480;

struct Signals {
    std::vector<float> far, mic;
    Signals() {
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        far.resize(10 * sc::kRate);
        for (float& v : far) v = noise(rng);
        mic = sc::echo_of(far, sc::room_response(0.4, 0.25, 3), 80.0, 0.0);
        for (float& v : mic) v += 0.3f * noise(rng);
    }
};

const Signals& signals() {
    static const Signals s;
    return s;
}

template <class Canceller>
void run(benchmark::State& state, Canceller& canceller) {
    const Signals& s = signals();
    bench_common::HopTimes times;
    std::vector<float> hop(kHop);
    std::size_t pos = 0;
    for (auto _ : state) {
        if (pos + kHop > s.mic.size()) pos = 0;
        std::copy_n(s.mic.begin() + static_cast<std::ptrdiff_t>(pos), kHop, hop.begin());
        const auto ref = std::span(s.far).subspan(pos, kHop);
        state.SetIterationTime(times.time([&] { canceller.process(hop, ref); }));
        benchmark::DoNotOptimize(hop.data());
        pos += kHop;
    }
    times.report(state);
}

void BM_EchoCanceller(benchmark::State& state) {
    auto canceller = *echo_cancellation::canceller::EchoCanceller::create(48000, kHop);
    run(state, canceller);
}
BENCHMARK(BM_EchoCanceller)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_SpeexComparator(benchmark::State& state) {
    SpeexComparator canceller(48000, kHop, 200.0);
    run(state, canceller);
}
BENCHMARK(BM_SpeexComparator)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The chain as a call runs it in clean-voice mode, with echo cancellation on.
class ChainWithEcho {
public:
    ChainWithEcho() {
        using namespace audio_core::pipeline;
        PipelineConfig config;
        config.echo = EchoConfig{1.0f, true};
        config.auto_mic_level = true;
        config.mode = PipelineMode::named(PipelineMode::Kind::CleanVoice);
        pipeline_.emplace(*Pipeline::create(
            config, std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(100.0f)));
    }
    void process(std::span<float> mic, std::span<const float> reference) {
        pipeline_->process_with_reference(mic, reference, out_);
        std::copy(out_.begin(), out_.end(), mic.begin());
    }

private:
    std::optional<audio_core::pipeline::Pipeline> pipeline_;
    std::vector<float> out_ = std::vector<float>(kHop);
};

void BM_ChainWithRnnoiseAndEchoStage(benchmark::State& state) {
    ChainWithEcho chain;
    run(state, chain);
}
BENCHMARK(BM_ChainWithRnnoiseAndEchoStage)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
