// Cost of one 10 ms hop (480 samples at 48 kHz) of echo cancellation, ours
// against the speexdsp comparator (200 ms filter and its residual echo
// suppressor) on the same far-end noise and room, in the same run; and the
// whole voice chain with RNNoise and the echo stage switched on. Reports
// median and p99 per hop. Also the echo-wav program per hop (its processor
// time over a 10 s file) against the engine's echo stage per hop on the same
// far end with pauses, where filter states decay: the two must be equal
// within noise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

#include "audio_core/pipeline.hpp"
#include "bench_common/cpu_time.hpp"
#include "bench_common/hop_times.hpp"
#include "chain_wav/wav.hpp"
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

// The far end talks one second and pauses the next, as speech does.
const Signals& signals_with_pauses() {
    static const Signals s = [] {
        Signals t;
        for (std::size_t i = 0; i < t.far.size(); ++i) {
            if ((i / sc::kRate) % 2 == 1) t.far[i] = 0.0f;
        }
        std::mt19937 rng(12);
        std::normal_distribution<float> noise(0.0f, 0.001f);
        t.mic = sc::echo_of(t.far, sc::room_response(0.4, 0.25, 3), 80.0, 0.0);
        for (float& v : t.mic) v += noise(rng);
        return t;
    }();
    return s;
}

template <class Canceller>
void run(benchmark::State& state, Canceller& canceller, const Signals& s = signals()) {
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
    auto canceller = *echo_cancellation::canceller::EchoCanceller::create(
        audio_core::pipeline::Pipeline::kSampleRate, kHop);
    run(state, canceller);
}
BENCHMARK(BM_EchoCanceller)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_SpeexComparator(benchmark::State& state) {
    SpeexComparator canceller(audio_core::pipeline::Pipeline::kSampleRate, kHop, 200.0);
    run(state, canceller);
}
BENCHMARK(BM_SpeexComparator)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// A voice chain fed hop by hop with a reference, as the engine's processing
// thread feeds it.
class Chain {
public:
    explicit Chain(const audio_core::pipeline::PipelineConfig& config,
                   std::unique_ptr<audio_core::suppressor::NoiseSuppressor> suppressor = nullptr)
        : pipeline_(*audio_core::pipeline::Pipeline::create(config, std::move(suppressor))) {}
    void process(std::span<float> mic, std::span<const float> reference) {
        pipeline_.process_with_reference(mic, reference, out_);
        std::copy(out_.begin(), out_.end(), mic.begin());
    }

private:
    audio_core::pipeline::Pipeline pipeline_;
    std::vector<float> out_ = std::vector<float>(kHop);
};

audio_core::pipeline::PipelineConfig chain_config(audio_core::pipeline::PipelineMode::Kind mode,
                                                  float strength, bool auto_mic_level) {
    audio_core::pipeline::PipelineConfig config;
    config.echo = audio_core::pipeline::EchoConfig{strength, true};
    config.auto_mic_level = auto_mic_level;
    config.mode = audio_core::pipeline::PipelineMode::named(mode);
    return config;
}

// The chain as a call runs it in clean-voice mode, with echo cancellation on.
void BM_ChainWithRnnoiseAndEchoStage(benchmark::State& state) {
    Chain chain(chain_config(audio_core::pipeline::PipelineMode::Kind::CleanVoice, 1.0f, true),
                std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(100.0f));
    run(state, chain);
}
BENCHMARK(BM_ChainWithRnnoiseAndEchoStage)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The chain as echo-wav --stage and the engine run it for the echo alone
// (mode "original"; its limiter stays).
void BM_EngineEchoStagePerHop(benchmark::State& state) {
    Chain stage(chain_config(audio_core::pipeline::PipelineMode::Kind::Original, 0.5f, false));
    run(state, stage, signals_with_pauses());
}
BENCHMARK(BM_EngineEchoStagePerHop)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The whole program, reading and writing included: what it adds to the
// canceller's own cost is a few microseconds per hop.
void BM_EchoWavProgramPerHop(benchmark::State& state) {
    const Signals& s = signals_with_pauses();
    const auto dir = std::filesystem::temp_directory_path() / ("echo-wav-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    if (!chain_wav::write_wav_float(dir / "mic.wav", s.mic) ||
        !chain_wav::write_wav_float(dir / "far.wav", s.far)) {
        state.SkipWithError("cannot write the inputs");
        return;
    }
    const double hops = static_cast<double>(s.mic.size() / kHop);
    for (auto _ : state) {
        const double before = bench_common::cpu_seconds(RUSAGE_CHILDREN);
        if (!sc::run_program({ECHO_WAV_EXE, (dir / "mic.wav").string(), (dir / "far.wav").string(),
                              (dir / "out.wav").string(), "--stage"},
                             dir / "stats.json")) {
            state.SkipWithError("echo-wav failed");
            break;
        }
        const double per_hop = (bench_common::cpu_seconds(RUSAGE_CHILDREN) - before) / hops;
        state.SetIterationTime(per_hop);
        state.counters["us_per_hop"] = per_hop * 1e6;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EchoWavProgramPerHop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
