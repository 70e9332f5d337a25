// The matrix product with 512-bit registers. The matrix-vector product and
// the activations stay those of the AVX2 table: they are bound by memory
// and by the 8-wide polynomial, not by register width.
#include <immintrin.h>

#include "kernels.hpp"

// Marks functions that may only run once avx512() has confirmed the feature.
#define VLMX_AVX512 __attribute__((target("avx512f,fma")))

namespace onnx_stream::detail::kernels {
namespace {

// Sets the low r bits: r = 5 gives 0b11111.
VLMX_AVX512 inline __mmask16 tail_mask(std::size_t r) { return static_cast<__mmask16>((1u << r) - 1u); }

// Rows x 32 columns, unmasked: the common case.
template <std::size_t Rows>
VLMX_AVX512 __attribute__((always_inline)) inline void tile32(const float* a, std::size_t lda, const float* b,
                                                              std::size_t ldb, float* c, std::size_t ldc,
                                                              std::size_t k_len, bool accumulate) {
    // Rows is a compile-time constant, so the loops over r can be unrolled and the sums held in
    // registers. a, b and c already point at the corner of the tile.
    __m512 acc0[Rows], acc1[Rows];
    for (std::size_t r = 0; r < Rows; ++r) {
        // c is read only when accumulating; otherwise its old contents do not matter.
        acc0[r] = accumulate ? _mm512_loadu_ps(c + r * ldc) : _mm512_setzero_ps();
        acc1[r] = accumulate ? _mm512_loadu_ps(c + r * ldc + 16) : _mm512_setzero_ps();
    }
    for (std::size_t k = 0; k < k_len; ++k) {
        const float* br = b + k * ldb;
        const __m512 b0 = _mm512_loadu_ps(br);
        const __m512 b1 = _mm512_loadu_ps(br + 16);
        for (std::size_t r = 0; r < Rows; ++r) {
            const __m512 av = _mm512_set1_ps(a[r * lda + k]);
            acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        _mm512_storeu_ps(c + r * ldc, acc0[r]);
        _mm512_storeu_ps(c + r * ldc + 16, acc1[r]);
    }
}

// Rows x up to 16 columns, masked to `width`.
template <std::size_t Rows>
VLMX_AVX512 __attribute__((always_inline)) inline void tile16(const float* a, std::size_t lda, const float* b,
                                                              std::size_t ldb, float* c, std::size_t ldc,
                                                              std::size_t width, std::size_t k_len,
                                                              bool accumulate) {
    // Lanes outside the mask are neither loaded nor stored, so a width of 13 (mask 0x1fff) leaves
    // memory beyond the last column alone.
    const __mmask16 mask = width >= 16 ? __mmask16(0xffff) : tail_mask(width);
    __m512 acc[Rows];
    for (std::size_t r = 0; r < Rows; ++r)
        acc[r] = accumulate ? _mm512_maskz_loadu_ps(mask, c + r * ldc) : _mm512_setzero_ps();
    for (std::size_t k = 0; k < k_len; ++k) {
        // Masked-off lanes become zero, and the masked store below drops them anyway.
        const __m512 bv = _mm512_maskz_loadu_ps(mask, b + k * ldb);
        for (std::size_t r = 0; r < Rows; ++r)
            acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(a[r * lda + k]), bv, acc[r]);
    }
    for (std::size_t r = 0; r < Rows; ++r) _mm512_mask_storeu_ps(c + r * ldc, mask, acc[r]);
}

// Moves b and c along the columns while a stays put, since its columns run over k. For n = 60 the
// widths are 32, 16 and a masked 12. The step of 16 may carry j past n, which just ends the loop.
template <std::size_t Rows>
VLMX_AVX512 inline void row_block(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c,
                                  std::size_t ldc, std::size_t n, std::size_t k_len, bool accumulate) {
    std::size_t j = 0;
    for (; j + 32 <= n; j += 32) tile32<Rows>(a, lda, b + j, ldb, c + j, ldc, k_len, accumulate);
    for (; j < n; j += 16)
        tile16<Rows>(a, lda, b + j, ldb, c + j, ldc, n - j < 16 ? n - j : 16, k_len, accumulate);
}

// Four rows per block, then single rows: m = 7 gives one block and three single rows. c must not
// overlap a or b, as it is written between tiles.
VLMX_AVX512 void gemm(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c,
                      std::size_t ldc, std::size_t m, std::size_t n, std::size_t k_len, bool accumulate) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) row_block<4>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k_len, accumulate);
    for (; i < m; ++i) row_block<1>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k_len, accumulate);
}

}  // namespace

const Table* avx512() {
    // The lambda runs once and its answer is kept, null included. The AVX2 table comes first
    // because its pointers fill three fields of this one.
    static const Table* t = []() -> const Table* {
        const Table* base = avx2();
        if (!base || !__builtin_cpu_supports("avx512f")) return nullptr;
        // Static, so that the returned pointer outlives the lambda.
        static const Table table{"avx512", base->gemv, gemm, base->sigmoid, base->tanh};
        return &table;
    }();
    return t;
}

}  // namespace onnx_stream::detail::kernels
