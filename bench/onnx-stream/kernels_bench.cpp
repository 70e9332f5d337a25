// The matrix-vector kernel at the size of the recurrent layers (768 x 256),
// cycling through ten matrices (7.5 MB, like one frame of the standard
// model) so the weights come from the shared cache as they do in use.
#include <benchmark/benchmark.h>

#include <vector>

#include "kernels.hpp"

namespace {

using onnx_stream::detail::kernels::Table;

void gemv_bench(benchmark::State& state, const Table* t) {
    if (!t) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    constexpr std::size_t kM = 768, kK = 256, kMatrices = 10;
    std::vector<float> w(kM * kK * kMatrices), x(kK, 0.5f), y(kM);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = float(i % 97) * 0.01f;
    std::size_t k = 0;
    for (auto _ : state) {
        t->gemv(w.data() + (k % kMatrices) * kM * kK, x.data(), y.data(), kM, kK);
        benchmark::DoNotOptimize(y.data());
        ++k;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kM * kK * sizeof(float)));
}

BENCHMARK_CAPTURE(gemv_bench, portable, &onnx_stream::detail::kernels::portable());
BENCHMARK_CAPTURE(gemv_bench, avx2, onnx_stream::detail::kernels::avx2());

}  // namespace
