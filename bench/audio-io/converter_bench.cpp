// Per-hop cost of the two converters at a 44.1 kHz device, as the processing
// thread runs them: one next_frame (capture ring → 48 kHz hop) and one
// push_frame (hop → playback ring, drift loop included).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio_io/path.hpp"

namespace {

// Each benchmark builds a whole path, then plays the device itself on the same thread, with the
// clock paused, so that only the converter call is timed. Input is supplied before each hop and
// output is drained after it.
void BM_InputConverterHop(benchmark::State& state) {
    auto path = audio_io::build_input_path(44100, 1, {.frame_size = 480, .ring_ms = 100.0f});
    if (!path) {
        state.SkipWithError(path.error().message().c_str());
        return;
    }
    std::vector<float> block(441), frame(480);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.05f * static_cast<float>(i));
    for (auto _ : state) {
        state.PauseTiming();
        path->sink.push_interleaved<float>(block);
        // A 480-sample hop at 48 kHz matches 480 * 44100 / 48000 = 441 device samples; two more
        // make 443, so the converter has a little in hand.
        path->sink.push_interleaved<float>(std::span<const float>(block.data(), 2));
        state.ResumeTiming();
        benchmark::DoNotOptimize(path->converter.next_frame(frame));
    }
}

void BM_OutputConverterHop(benchmark::State& state) {
    auto path = audio_io::build_output_path(
        44100, 2,
        {.frame_size = 480,
         .drift = {.bandwidth_hz = 0.05, .damping = 1.0, .smoothing_s = 0.2, .max_ppm = 1000.0},
         .ring_ms = 200.0f,
         .target_fill_ms = 20.0f});
    if (!path) {
        state.SkipWithError(path.error().message().c_str());
        return;
    }
    path->converter.stats()->callbacks.store(100);
    std::vector<float> frame(480), device(441 * 2);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::sin(0.05f * static_cast<float>(i));
    for (auto _ : state) {
        benchmark::DoNotOptimize(path->converter.push_frame(frame));
        // Drains 441 stereo frames, one hop's worth, off the clock. Without this the 200 ms ring
        // would fill within about 20 hops.
        state.PauseTiming();
        path->source.fill_interleaved<float>(device);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_InputConverterHop);
BENCHMARK(BM_OutputConverterHop);

}  // namespace
