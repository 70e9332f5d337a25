/*
 * Times one hop of the jitter buffer and one update of the floor controller, each alone on one
 * thread. The buffer gets one frame and gives one per iteration, apart from the lost ones. The
 * controller gets new levels each time.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "room/floor.hpp"
#include "room/jitter.hpp"

namespace {

using namespace room;

void BM_JitterPull48k(benchmark::State& state) {
    constexpr std::size_t kFrame = 480;
    auto jb = *jitter::JitterBuffer::create(48000, true, clock::PiConfig{}, 20.0f, 100.0f);
    const std::vector<float> in(kFrame, 0.1f);
    std::vector<float> out(kFrame);
    std::uint32_t seq = 0;
    std::uint64_t now = 0;
    // Three frames go in ahead of the first pull, so the loop starts at sequence 3.
    for (int i = 0; i < 3; ++i, ++seq) jb.push(static_cast<std::uint16_t>(seq), seq * kFrame, in, now);
    for (auto _ : state) {
        // Every 50th frame is lost, so concealment is part of the cost.
        if (seq % 50 != 0) jb.push(static_cast<std::uint16_t>(seq), seq * kFrame, in, now);
        // The sequence moves on for a lost frame too, which leaves a gap in the numbers.
        ++seq;
        now += 10000;
        benchmark::DoNotOptimize(jb.pull(out));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JitterPull48k);

void BM_FloorUpdate(benchmark::State& state) {
    floor::FloorController fc;
    std::array<floor::FloorInput, floor::FloorController::kNodes> in{};
    std::uint32_t n = 0;
    for (auto _ : state) {
        // Levels stay between -30 and -34: at n = 0 the first three nodes get -30, -32 and -34.
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Several talkers close in level, so the correlations run.
            in[i] = {-30.0f - static_cast<float>((n + i * 7) % 5), -70.0f, 0.3f, true, i < 5, false};
        }
        ++n;
        benchmark::DoNotOptimize(fc.update(in));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorUpdate);

}  // namespace
