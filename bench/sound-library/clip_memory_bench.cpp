// Peak memory and time of loading hostile background clips: a 3 kB WAV that
// declares 1 Hz and 28 minutes (80.6 M samples at 48 kHz), alone and as
// three layers (the bound of all clips together refuses the second). Run
// one case at a time under `/usr/bin/time -v` with --benchmark_filter: the
// peak resident size of the process is the figure; the counters give the
// clip's own size and the process's peak as getrusage sees it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "sound_library/decode.hpp"
#include "sound_library/testing/fixtures.hpp"

namespace {

using sound_library::testing::ScratchDir;
using sound_library::testing::wav_bytes;
using sound_library::testing::write_file;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_TinyFileDeclaringOneHertz(benchmark::State& state) {
    ScratchDir dir;
    const std::string path = dir.file("tiny.wav");
    write_file(path, wav_bytes(1, 1, std::vector<std::int16_t>(28 * 60, 1000)));
    const auto layers = static_cast<std::size_t>(state.range(0));
    std::size_t loaded = 0;
    double clip_mib = 0;
    for (auto _ : state) {
        std::vector<sound_library::Clip> clips;
        loaded = 0;
        for (std::size_t i = 0; i < layers; ++i) {
            auto clip = sound_library::decode::load_clip(path);
            if (!clip) continue;
            clip_mib = static_cast<double>((*clip)->size() * sizeof(float)) / (1024.0 * 1024.0);
            clips.push_back(std::move(*clip));
            ++loaded;
        }
        benchmark::DoNotOptimize(clips.data());
    }
    state.counters["loaded"] = static_cast<double>(loaded);
    state.counters["clip_MiB"] = clip_mib;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_TinyFileDeclaringOneHertz)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
