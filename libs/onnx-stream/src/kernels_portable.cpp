/*
 * Plain loops that work on any processor, and the choice among the tables. best() asks for the
 * widest instruction set first and falls back to the table defined here.
 */
#include <cmath>

#include "kernels.hpp"

namespace onnx_stream::detail::kernels {
namespace {

void gemv(const float* w, const float* x, float* y, std::size_t m, std::size_t k_len) {
    for (std::size_t i = 0; i < m; ++i) {
        const float* row = w + i * k_len;
        // Eight partial sums: the same order the vector version uses, and
        // something the compiler may vectorise without reassociating.
        float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // Declared outside the loop so that the tail continues where the groups of eight stopped:
        // k_len = 19 leaves k at 16.
        std::size_t k = 0;
        for (; k + 8 <= k_len; k += 8)
            for (std::size_t j = 0; j < 8; ++j) acc[j] += row[k + j] * x[k + j];
        float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        for (; k < k_len; ++k) s += row[k] * x[k];
        y[i] = s;
    }
}

// With j innermost, b and c are walked along their rows, which suits the cache.
void gemm(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
          std::size_t m, std::size_t n, std::size_t k_len, bool accumulate) {
    for (std::size_t i = 0; i < m; ++i) {
        float* crow = c + i * ldc;
        // Cleared before the k loop, which only adds; a k_len of 0 therefore leaves zeros.
        if (!accumulate)
            for (std::size_t j = 0; j < n; ++j) crow[j] = 0.f;
        for (std::size_t k = 0; k < k_len; ++k) {
            const float av = a[i * lda + k];
            const float* brow = b + k * ldb;
            for (std::size_t j = 0; j < n; ++j) crow[j] += av * brow[j];
        }
    }
}

void sigmoid(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 1.f / (1.f + std::exp(-x[i]));
}

void tanh_(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

const Table table{"portable", gemv, gemm, sigmoid, tanh_};

}  // namespace

const Table& portable() { return table; }

const Table& best() {
    // Chosen on the first call and kept for later ones.
    static const Table* chosen = avx512() ? avx512() : avx2() ? avx2() : &table;
    return *chosen;
}

}  // namespace onnx_stream::detail::kernels
