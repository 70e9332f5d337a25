// The recorder's two costs: the tap's copy on the processing thread per hop
// (median ns over repetitions), and how fast the writer thread empties the
// rings into files (MB/s of samples written, both tracks).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio_recorder/recorder.hpp"

namespace {

using audio_recorder::Recorder;

std::filesystem::path scratch_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vlmx-recorder-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

constexpr std::size_t kTapHops = 20000;

void BM_TapPushPerHop(benchmark::State& state) {
    const auto dir = scratch_dir();
    // Room for every hop of a repetition, so that the copy is what is timed.
    auto started = Recorder::start_with_options({dir / "o.wav", dir / "p.wav"}, kTapHops * 480);
    if (!started) {
        state.SkipWithError(started.error().message().c_str());
        return;
    }
    auto& [recorder, tap] = *started;
    const std::vector<float> hop(480, 0.25f);
    std::uint64_t refused = 0;
    for (auto _ : state) {
        if (!tap.push(hop, hop)) {
            // The ring is full: let the writer empty it, off the clock.
            state.PauseTiming();
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            state.ResumeTiming();
        }
        benchmark::ClobberMemory();
    }
    state.counters["refused_hops"] = static_cast<double>(refused);
    recorder.finish();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TapPushPerHop)->Iterations(kTapHops)->Repetitions(5)->ReportAggregatesOnly(true);

// Pushes 60 s of both tracks as fast as the rings take them and waits for
// the writer to finish the files.
void BM_WriterThroughput(benchmark::State& state) {
    const std::vector<float> hop(480, 0.25f);
    constexpr std::size_t kHops = 6000;
    for (auto _ : state) {
        const auto dir = scratch_dir();
        auto started = Recorder::start_with_options({dir / "o.wav", dir / "p.wav"}, 96000);
        if (!started) {
            state.SkipWithError(started.error().message().c_str());
            return;
        }
        auto& [recorder, tap] = *started;
        for (std::size_t i = 0; i < kHops;) {
            if (tap.push(hop, hop)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
        const auto summary = recorder.finish();
        benchmark::DoNotOptimize(summary.written_processed);
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHops * 480 * 2 * sizeof(float)));
}
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
