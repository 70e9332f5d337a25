// Cost of the device callback bodies for one 10 ms buffer at 48 kHz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio_io/capture.hpp"
#include "audio_io/playback.hpp"

namespace {

using namespace audio_io;

// Each benchmark works both ends of one ring on a single thread: the callback body under test at
// one end, and a bare discard or push at the other to keep the fill level steady. The range
// argument is the channel count.
template <typename T>
void BM_CapturePush(benchmark::State& state) {
    const auto channels = static_cast<std::uint16_t>(state.range(0));
    auto stats = std::make_shared<stats::StreamStats>();
    auto [producer, consumer] = ring::make_ring(48000);
    capture::CaptureSink sink(producer, stats, channels);
    std::vector<T> in(480 * channels, sample::Traits<T>::from_float(0.25f));
    for (auto _ : state) {
        sink.push_interleaved(std::span<const T>(in));
        // Takes out 480 whatever the channel count, since the ring holds one mono stream; without
        // it a ring of 48000 would be full after 100 iterations. The call is inside the timing.
        consumer.discard(480);
    }
    state.SetItemsProcessed(state.iterations() * 480);
}

template <typename T>
void BM_PlaybackFill(benchmark::State& state) {
    const auto channels = static_cast<std::uint16_t>(state.range(0));
    auto stats = std::make_shared<stats::StreamStats>();
    auto [producer, consumer] = ring::make_ring(48000);
    playback::PlaybackSource source(consumer, stats, channels);
    std::vector<float> mono(480, 0.25f);
    std::vector<T> out(480 * channels);
    for (auto _ : state) {
        producer.push(mono);
        source.fill_interleaved(std::span<T>(out));
        benchmark::DoNotOptimize(out.data());
    }
    // Counts frames, so rates for 2 and 6 channels compare directly.
    state.SetItemsProcessed(state.iterations() * 480);
}

BENCHMARK(BM_CapturePush<float>)->Arg(1)->Arg(2)->Arg(6);
BENCHMARK(BM_CapturePush<std::int16_t>)->Arg(1)->Arg(2);
BENCHMARK(BM_PlaybackFill<float>)->Arg(2)->Arg(6);
BENCHMARK(BM_PlaybackFill<std::int16_t>)->Arg(2);

}  // namespace
