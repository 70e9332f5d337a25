// Cost of one 10 ms reference block through the ring: the writer's share runs
// inside an audio callback, the reader's on the processing thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "system_audio_capture/ring.hpp"

namespace ring = system_audio_capture::ring;

static void BM_PushAndReadHop(benchmark::State& state) {
    auto shared = std::make_shared<ring::Shared>();
    shared->sample_rate.store(48000);
    auto [sink, reader] = ring::new_ring(96000, shared);
    std::vector<float> block(static_cast<std::size_t>(state.range(0)), 0.25f);
    std::vector<float> out(block.size());
    std::uint64_t now = 1;
    for (auto _ : state) {
        sink.push_block(now, block);
        now += 10'000'000;
        benchmark::DoNotOptimize(reader.read(out));
        benchmark::DoNotOptimize(reader.timeline());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushAndReadHop)->Arg(128)->Arg(480)->Arg(4096);

static void BM_TimelineRead(benchmark::State& state) {
    ring::Shared shared;
    shared.timeline.write({1, 2, 3});
    for (auto _ : state) benchmark::DoNotOptimize(shared.timeline.read());
}
BENCHMARK(BM_TimelineRead);
