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

namespace {

// The product of a pointwise convolution: 64 x 64 weights over 96 bins.
void gemm_bench(benchmark::State& state, const Table* t) {
    if (!t) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const std::size_t m = 64, k = 64, n = static_cast<std::size_t>(state.range(0));
    std::vector<float> a(m * k, 0.25f), b(k * n, 0.5f), c(m * n);
    for (auto _ : state) {
        t->gemm(a.data(), k, b.data(), n, c.data(), n, m, n, k, false);
        benchmark::DoNotOptimize(c.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m * n * k));
}

BENCHMARK_CAPTURE(gemm_bench, portable, &onnx_stream::detail::kernels::portable())->Arg(96)->Arg(16);
BENCHMARK_CAPTURE(gemm_bench, avx2, onnx_stream::detail::kernels::avx2())->Arg(96)->Arg(16);
BENCHMARK_CAPTURE(gemm_bench, avx512, onnx_stream::detail::kernels::avx512())->Arg(96)->Arg(16);

}  // namespace
