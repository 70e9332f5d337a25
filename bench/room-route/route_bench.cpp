/*
 * Times the processing side of a room route for one 480-sample hop, with device rates of 48000 and
 * 44100. Test samples enter through the input path's sink, a RouteFeed pulls them as playback and
 * pushes the same hop back as speaker audio, and the output path's source plays it. The converters
 * are handed to the feed through a ring before its first use. Both device ends run with the clock
 * paused.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio_engine/room/route.hpp"
#include "audio_io/path.hpp"

namespace {

using namespace audio_engine::room::route;
constexpr std::size_t kHop = 480;

void RouteHop(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    auto in = audio_io::build_input_path(rate, 1, {audio_io::BufferRequest::default_size(), kHop, 500.0f});
    auto out = audio_io::build_output_path(
        rate, 1, {audio_io::BufferRequest::default_size(), kHop, {0.01, 1.0, 1.5, 1000.0}, 200.0f, 8.33f});
    auto resampler = audio_io::resample::mono_sinc(kHop, audio_io::resample::FixedSide::Output, 1.0, 1.005);
    if (!in || !out || !resampler) {
        state.SkipWithError("could not build the paths");
        return;
    }
    auto ctl = std::make_shared<RouteCtl>();
    auto rings = make_route_rings();
    rings.to_dsp->push(std::make_unique<RouteConverters>(RouteConverters{
        SpkIn(std::move(in->converter), std::move(*resampler)), std::move(out->converter), 1}));
    RouteFeed feed(rings.to_dsp, rings.back, ctl);

    // One hop of device samples in, one device hop played out.
    const std::size_t device_hop = rate / 100;
    // A device hop is 10 ms, 480 samples at 48000 but 441 at 44100, while the room side stays at
    // 480.
    std::vector<float> meeting(device_hop);
    for (std::size_t i = 0; i < device_hop; ++i)
        meeting[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    std::vector<float> played(device_hop);
    std::vector<float> hop(kHop);
    // 200 rounds are 2 s of audio, run untimed so buffers reach a steady level.
    for (int warm = 0; warm < 200; ++warm) {
        in->sink.push_interleaved<float>(meeting);
        feed.maintain();
        feed.pull_playback(hop);
        feed.push_speaker(hop);
        out->source.fill_interleaved<float>(std::span(played));
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Each round adds one device hop and takes one out, so neither path fills up or runs dry
        // however long the loop lasts.
        in->sink.push_interleaved<float>(meeting);
        out->source.fill_interleaved<float>(std::span(played));
        state.ResumeTiming();
        feed.maintain();
        benchmark::DoNotOptimize(feed.pull_playback(hop));
        feed.push_speaker(hop);
    }
}
BENCHMARK(RouteHop)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

}  // namespace
