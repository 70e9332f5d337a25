// Cost of 10 ms of audio (160 samples at 16 kHz of render and capture, fed
// as 64-sample blocks: two or three per frame) through the block canceller
// once converged on a synthetic room, with the plain and the vector kernels,
// with and without a near-end talker. Reports median and p99 per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bench_common/hop_times.hpp"
#include "echowell_aec3/block_processor.hpp"

namespace {

using echowell_aec3::block::Block;
using echowell_aec3::block_processor::BlockProcessor;

constexpr std::size_t kFrame = 160;
constexpr std::size_t kBlock = 64;
constexpr std::size_t kSignalSeconds = 12;
constexpr std::size_t kRate = 16000;
constexpr std::size_t kWarmUpFrames = 600;  // 6 s: past the initial phase, filters converged

// Far-end noise and its echo through an exponentially decaying room 80 ms
// away, plus an optional near-end talker at the echo's level.
struct Signals {
    std::vector<float> render, capture;
    explicit Signals(bool double_talk) {
        const std::size_t n = kSignalSeconds * kRate;
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> h(2048);
        float energy = 0.0f;
        for (std::size_t k = 0; k < h.size(); ++k) {
            h[k] = noise(rng) * std::exp(-std::log(1000.0f) * static_cast<float>(k) / (0.3f * kRate));
            energy += h[k] * h[k];
        }
        for (float& v : h) v *= 0.5f / std::sqrt(energy);
        render.resize(n);
        capture.assign(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) render[i] = 2000.0f * noise(rng);
        for (std::size_t i = 1280; i < n; ++i) {
            float y = 0.0f;
            for (std::size_t k = 0; k < h.size() && k <= i - 1280; ++k) y += h[k] * render[i - 1280 - k];
            capture[i] = y;
        }
        if (double_talk) {
            float lp = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                lp += 0.3f * (noise(rng) - lp);
                const float envelope =
                    0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 4.0f * static_cast<float>(i) / kRate);
                capture[i] += 2500.0f * lp * envelope;
            }
        }
    }
};

// The front end's framing: 160 samples per frame, blocks as they complete.
class Framer {
public:
    Framer(echowell_simd::SimdBackend backend, const Signals& s)
        : bp_(BlockProcessor::with_backend(
              backend,
              [] {
                  echowell_aec3::config::EchoCanceller3Config c;
                  c.export_linear_output = true;
                  c.validate();
                  return c;
              }(),
              kRate, 1, 1)),
          s_(s) {}

    void frame() {
        const std::size_t start = (frame_++ * kFrame) % (s_.render.size() - kFrame);
        for (std::size_t i = 0; i < kFrame; ++i) {
            render_.view(0, 0)[fill_] = s_.render[start + i];
            capture_.view(0, 0)[fill_] = s_.capture[start + i];
            if (++fill_ == kBlock) {
                fill_ = 0;
                bp_.buffer_render(render_);
                linear_.assign(capture_);
                bp_.process_capture(false, false, &linear_, capture_);
            }
        }
    }

private:
    BlockProcessor bp_;
    const Signals& s_;
    Block render_{1, 1}, capture_{1, 1}, linear_{1, 1};
    std::size_t fill_ = 0;
    std::size_t frame_ = 0;
};

void run(benchmark::State& state, echowell_simd::SimdBackend backend, bool double_talk) {
    static const Signals far_only(false);
    static const Signals both(true);
    Framer framer(backend, double_talk ? both : far_only);
    for (std::size_t f = 0; f < kWarmUpFrames; ++f) framer.frame();
    bench_common::HopTimes times;
    for (auto _ : state) {
        times.time([&] { framer.frame(); });
        benchmark::ClobberMemory();
    }
    times.report(state);
}

void BM_FrameVectorKernels(benchmark::State& state) { run(state, echowell_simd::SimdBackend::Neon, false); }
void BM_FramePlainKernels(benchmark::State& state) {
    run(state, echowell_simd::SimdBackend::Fallback, false);
}
void BM_FrameVectorKernelsDoubleTalk(benchmark::State& state) {
    run(state, echowell_simd::SimdBackend::Neon, true);
}
void BM_FramePlainKernelsDoubleTalk(benchmark::State& state) {
    run(state, echowell_simd::SimdBackend::Fallback, true);
}

BENCHMARK(BM_FrameVectorKernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePlainKernels)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameVectorKernelsDoubleTalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePlainKernelsDoubleTalk)->Unit(benchmark::kMicrosecond);

}  // namespace
