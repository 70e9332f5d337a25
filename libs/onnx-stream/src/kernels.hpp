// The few inner loops that take nearly all of the time: matrix-vector and
// small matrix-matrix products, and the sigmoid and tanh of the gates. A
// portable version is the reference; vectorised versions are picked at
// start-up by what the processor has (AVX2 with FMA, AVX-512).
#pragma once
#include <cstddef>

namespace onnx_stream::detail::kernels {

struct Table {
    const char* name;
    // y[i] = sum_k w[i*k_len + k] * x[k] for i < m (w row-major, m x k_len).
    void (*gemv)(const float* w, const float* x, float* y, std::size_t m, std::size_t k_len);
    // c[i][j] (+)= sum_k a[i*lda + k] * b[k*ldb + j] for i < m, j < n.
    void (*gemm)(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                 std::size_t m, std::size_t n, std::size_t k_len, bool accumulate);
    // In place over n values.
    void (*sigmoid)(float* x, std::size_t n);
    void (*tanh)(float* x, std::size_t n);
};

const Table& portable();
// Null when the processor lacks AVX2 and FMA.
const Table* avx2();
// Null when it also lacks AVX-512.
const Table* avx512();
// The fastest table this processor runs.
const Table& best();

}  // namespace onnx_stream::detail::kernels
