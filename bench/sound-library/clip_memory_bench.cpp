// Peak memory and time of loading hostile background clips, as layers of
// one settings record: a 3 kB WAV that declares 1 Hz and 28 minutes (80.6 M
// samples at 48 kHz), alone and as three layers; one that declares
// 16,777,217 Hz; an 8 kHz MP3 of 40 minutes
// without a length header (refused once 30 minutes are decoded); and eight
// 29-minute FLAC layers (the bound of all clips together refuses the second
// before decoding it). Run one case at a time under `/usr/bin/time -v` with
// --benchmark_filter: the peak resident size of the process is the figure;
// the counters give the clips loaded, the size of one and the process's
// peak as getrusage sees it. The MP3 and FLAC files are made with ffmpeg.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sound_library/decode.hpp"
#include "sound_library/testing/fixtures.hpp"

namespace {

using sound_library::testing::run_quiet;
using sound_library::testing::ScratchDir;
using sound_library::testing::wav_bytes;
using sound_library::testing::write_file;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void load_layers(benchmark::State& state, const std::string& path, std::size_t layers) {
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

// Silence at 8 kHz for `minutes`, encoded by ffmpeg with its extra arguments.
bool encode(const std::string& path, int minutes, std::vector<std::string> extra) {
    std::vector<std::string> args{"ffmpeg",
                                  "-nostdin",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "anullsrc=r=8000:cl=mono",
                                  "-t",
                                  std::to_string(minutes * 60)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    return run_quiet(std::move(args)) == 0;
}

void BM_TinyFileDeclaringOneHertz(benchmark::State& state) {
    ScratchDir dir;
    const std::string path = dir.file("tiny.wav");
    write_file(path, wav_bytes(1, 1, std::vector<std::int16_t>(28 * 60, 1000)));
    load_layers(state, path, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_TinyFileDeclaringOneHertz)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// 2^24 + 1 Hz (97 x 257 x 673): a few samples at 48 kHz, but a conversion
// plan of transforms of millions of points; refused before it is made.
void BM_TinyFileDeclaringAHugeRate(benchmark::State& state) {
    ScratchDir dir;
    const std::string path = dir.file("fast.wav");
    write_file(path, wav_bytes(16'777'217, 1, std::vector<std::int16_t>(28 * 60, 1000)));
    load_layers(state, path, 1);
}
BENCHMARK(BM_TinyFileDeclaringAHugeRate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Mp3WithoutLength(benchmark::State& state) {
    ScratchDir dir;
    const std::string path = dir.file("long.mp3");
    if (!encode(path, 40, {"-b:a", "8k", "-write_xing", "0", "-id3v2_version", "0"})) {
        state.SkipWithError("ffmpeg could not make the MP3");
        return;
    }
    load_layers(state, path, 1);
}
BENCHMARK(BM_Mp3WithoutLength)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EightFlacLayers(benchmark::State& state) {
    ScratchDir dir;
    const std::string path = dir.file("long.flac");
    if (!encode(path, 29, {})) {
        state.SkipWithError("ffmpeg could not make the FLAC");
        return;
    }
    load_layers(state, path, 8);
}
BENCHMARK(BM_EightFlacLayers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
