// Per-hop cost of the rate converter in the shapes the device layer uses it:
// one 480-sample hop at 48 kHz out of (fixed output) or into (fixed input) a
// 44.1 kHz device, and into a 48 kHz device (the drift correction alone), with
// the ratio nudged every hop as the drift loop does.
// Reports the median and p99 of single hops in microseconds, against a 10 ms hop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio_io/resample.hpp"
#include "bench_common/hop_times.hpp"

namespace {

using audio_io::resample::FixedSide;
using audio_io::resample::SincResampler;

void run(benchmark::State& state, FixedSide side, double ratio) {
    auto r = SincResampler::create(480, side, ratio, 1.002);
    if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
    }
    std::vector<float> in(r->input_frames_max());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.07f * static_cast<float>(i));
    std::vector<float> out(r->output_frames_max());
    bench_common::HopTimes times;
    int hop = 0;
    for (auto _ : state) {
        times.time([&] {
            (void)r->set_ratio_relative(1.0 + 1e-4 * ((hop++ % 7) - 3) / 3.0, true);
            auto done = r->process(in, out);
            benchmark::DoNotOptimize(done);
            benchmark::DoNotOptimize(out.data());
        });
    }
    times.report(state);
}

void BM_ResampleCaptureHop(benchmark::State& state) { run(state, FixedSide::Output, 48000.0 / 44100.0); }
void BM_ResamplePlaybackHop(benchmark::State& state) { run(state, FixedSide::Input, 44100.0 / 48000.0); }

void BM_ResamplePlaybackHop48k(benchmark::State& state) { run(state, FixedSide::Input, 1.0); }

BENCHMARK(BM_ResampleCaptureHop);
BENCHMARK(BM_ResamplePlaybackHop);
BENCHMARK(BM_ResamplePlaybackHop48k);

}  // namespace
