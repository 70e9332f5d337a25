/*
 * Computes the matrix products and the two activations on registers of eight floats and offers
 * them as one table. Callers reach the functions only through the pointers that avx2() returns,
 * and it returns them only after asking the processor, so the instruction set need not be enabled
 * for the whole build. Columns or values that do not fill a register are handled apart: the
 * products finish with scalar loops, the activations pad a small stack buffer. Nothing here
 * allocates or keeps state between calls.
 */
#include <immintrin.h>

#include "kernels.hpp"

// Enables the instructions per function. The inline helpers need the attribute as well, because a
// helper can only be inlined into a caller whose target includes its own.
#define VLMX_AVX2 __attribute__((target("avx2,fma")))

namespace onnx_stream::detail::kernels {
namespace {

// Folds the upper half onto the lower, then halves twice more, which sums in the order
// ((0+4)+(2+6)) + ((1+5)+(3+7)). A different order would change the rounding of the gemv results.
VLMX_AVX2 inline float hsum(__m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v);
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// Takes four rows at a time so that one load of x serves four dot products. y is overwritten, and
// it must not overlap x or w, since later rows still read both after the first results are stored.
// With k_len of 0 the sums stay at zero.
VLMX_AVX2 void gemv(const float* w, const float* x, float* y, std::size_t m, std::size_t k_len) {
    std::size_t i = 0;
    // Clears the low three bits: a k_len of 19 gives 16, so the vector loop covers 16 elements and
    // the scalar loop the last 3.
    const std::size_t kv = k_len & ~std::size_t{7};
    // The counter carries on into the single-row loop: for m = 10 the blocks start at rows 0 and
    // 4, and rows 8 and 9 are left.
    for (; i + 4 <= m; i += 4) {
        const float* r0 = w + i * k_len;
        const float* r1 = r0 + k_len;
        const float* r2 = r1 + k_len;
        const float* r3 = r2 + k_len;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        for (std::size_t k = 0; k < kv; k += 8) {
            const __m256 xv = _mm256_loadu_ps(x + k);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + k), xv, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + k), xv, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + k), xv, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(r3 + k), xv, a3);
        }
        float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
        // A full load here would run into the next row of w, and past the end of w and x in the
        // last row.
        for (std::size_t k = kv; k < k_len; ++k) {
            s0 += r0[k] * x[k];
            s1 += r1[k] * x[k];
            s2 += r2[k] * x[k];
            s3 += r3[k] * x[k];
        }
        y[i] = s0;
        y[i + 1] = s1;
        y[i + 2] = s2;
        y[i + 3] = s3;
    }
    for (; i < m; ++i) {
        const float* r0 = w + i * k_len;
        // Sums in the same order as the four-row block, so a row does not depend on which loop it
        // falls into.
        __m256 a0 = _mm256_setzero_ps();
        for (std::size_t k = 0; k < kv; k += 8)
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + k), _mm256_loadu_ps(x + k), a0);
        float s0 = hsum(a0);
        for (std::size_t k = kv; k < k_len; ++k) s0 += r0[k] * x[k];
        y[i] = s0;
    }
}

// Rows of c in tiles of 4 x 16 held in registers across the whole k loop.
VLMX_AVX2 void gemm(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c,
                    std::size_t ldc, std::size_t m, std::size_t n, std::size_t k_len, bool accumulate) {
    // For m = 7 the block loop takes rows 0 to 3 and the last loop rows 4 to 6. With n = 45 a
    // block splits its columns into 16 + 16 + 8 + 5 single ones.
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const float* a0 = a + i * lda;
        std::size_t j = 0;
        for (; j + 16 <= n; j += 16) {
            // Eight sums, two loaded pieces of b and one broadcast value need 11 of the 16 vector
            // registers, so the sums can stay out of memory during the k loop.
            __m256 c00, c01, c10, c11, c20, c21, c30, c31;
            float* cr = c + i * ldc + j;
            // Without accumulate the old contents of c are not read, so c may be uninitialised; a
            // k_len of 0 then stores zeros.
            if (accumulate) {
                c00 = _mm256_loadu_ps(cr);
                c01 = _mm256_loadu_ps(cr + 8);
                c10 = _mm256_loadu_ps(cr + ldc);
                c11 = _mm256_loadu_ps(cr + ldc + 8);
                c20 = _mm256_loadu_ps(cr + 2 * ldc);
                c21 = _mm256_loadu_ps(cr + 2 * ldc + 8);
                c30 = _mm256_loadu_ps(cr + 3 * ldc);
                c31 = _mm256_loadu_ps(cr + 3 * ldc + 8);
            } else {
                c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = _mm256_setzero_ps();
            }
            for (std::size_t k = 0; k < k_len; ++k) {
                // Steps down a strip of b that is 16 columns wide, one row per k. Both loads are
                // shared by the four rows of a.
                const float* br = b + k * ldb + j;
                const __m256 b0 = _mm256_loadu_ps(br), b1 = _mm256_loadu_ps(br + 8);
                __m256 av = _mm256_broadcast_ss(a0 + k);
                c00 = _mm256_fmadd_ps(av, b0, c00);
                c01 = _mm256_fmadd_ps(av, b1, c01);
                av = _mm256_broadcast_ss(a0 + lda + k);
                c10 = _mm256_fmadd_ps(av, b0, c10);
                c11 = _mm256_fmadd_ps(av, b1, c11);
                av = _mm256_broadcast_ss(a0 + 2 * lda + k);
                c20 = _mm256_fmadd_ps(av, b0, c20);
                c21 = _mm256_fmadd_ps(av, b1, c21);
                av = _mm256_broadcast_ss(a0 + 3 * lda + k);
                c30 = _mm256_fmadd_ps(av, b0, c30);
                c31 = _mm256_fmadd_ps(av, b1, c31);
            }
            // c is written once the whole k loop is done. It must not overlap a or b, which later
            // tiles read again.
            _mm256_storeu_ps(cr, c00);
            _mm256_storeu_ps(cr + 8, c01);
            _mm256_storeu_ps(cr + ldc, c10);
            _mm256_storeu_ps(cr + ldc + 8, c11);
            _mm256_storeu_ps(cr + 2 * ldc, c20);
            _mm256_storeu_ps(cr + 2 * ldc + 8, c21);
            _mm256_storeu_ps(cr + 3 * ldc, c30);
            _mm256_storeu_ps(cr + 3 * ldc + 8, c31);
        }
        // Fewer than 16 columns remain, so this runs at most once per block.
        for (; j + 8 <= n; j += 8) {
            float* cr = c + i * ldc + j;
            __m256 c0 = accumulate ? _mm256_loadu_ps(cr) : _mm256_setzero_ps();
            __m256 c1 = accumulate ? _mm256_loadu_ps(cr + ldc) : _mm256_setzero_ps();
            __m256 c2 = accumulate ? _mm256_loadu_ps(cr + 2 * ldc) : _mm256_setzero_ps();
            __m256 c3 = accumulate ? _mm256_loadu_ps(cr + 3 * ldc) : _mm256_setzero_ps();
            for (std::size_t k = 0; k < k_len; ++k) {
                const __m256 b0 = _mm256_loadu_ps(b + k * ldb + j);
                c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + k), b0, c0);
                c1 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + lda + k), b0, c1);
                c2 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + 2 * lda + k), b0, c2);
                c3 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + 3 * lda + k), b0, c3);
            }
            _mm256_storeu_ps(cr, c0);
            _mm256_storeu_ps(cr + ldc, c1);
            _mm256_storeu_ps(cr + 2 * ldc, c2);
            _mm256_storeu_ps(cr + 3 * ldc, c3);
        }
        // At most seven columns are left. The scalar fused multiply-add rounds once per step like
        // the vector one, so an element comes out alike in a tile or in this tail.
        for (; j < n; ++j)
            for (std::size_t r = 0; r < 4; ++r) {
                float s = accumulate ? c[(i + r) * ldc + j] : 0.f;
                for (std::size_t k = 0; k < k_len; ++k)
                    s = __builtin_fmaf(a[(i + r) * lda + k], b[k * ldb + j], s);
                c[(i + r) * ldc + j] = s;
            }
    }
    // Leftover rows one at a time, 32 columns per pass so that four
    // independent sums hide the latency of each multiply-add.
    for (; i < m; ++i) {
        // For n = 61 one row is covered as 32 + 16 + 8 + 5 single columns.
        const float* a0 = a + i * lda;
        std::size_t j = 0;
        for (; j + 32 <= n; j += 32) {
            float* cr = c + i * ldc + j;
            __m256 c0 = accumulate ? _mm256_loadu_ps(cr) : _mm256_setzero_ps();
            __m256 c1 = accumulate ? _mm256_loadu_ps(cr + 8) : _mm256_setzero_ps();
            __m256 c2 = accumulate ? _mm256_loadu_ps(cr + 16) : _mm256_setzero_ps();
            __m256 c3 = accumulate ? _mm256_loadu_ps(cr + 24) : _mm256_setzero_ps();
            for (std::size_t k = 0; k < k_len; ++k) {
                const __m256 av = _mm256_broadcast_ss(a0 + k);
                const float* br = b + k * ldb + j;
                c0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br), c0);
                c1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 8), c1);
                c2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 16), c2);
                c3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 24), c3);
            }
            _mm256_storeu_ps(cr, c0);
            _mm256_storeu_ps(cr + 8, c1);
            _mm256_storeu_ps(cr + 16, c2);
            _mm256_storeu_ps(cr + 24, c3);
        }
        // Runs at most once, as does the loop of 8 after it, because each earlier loop leaves less
        // than its own width.
        for (; j + 16 <= n; j += 16) {
            float* cr = c + i * ldc + j;
            __m256 c0 = accumulate ? _mm256_loadu_ps(cr) : _mm256_setzero_ps();
            __m256 c1 = accumulate ? _mm256_loadu_ps(cr + 8) : _mm256_setzero_ps();
            for (std::size_t k = 0; k < k_len; ++k) {
                const __m256 av = _mm256_broadcast_ss(a0 + k);
                const float* br = b + k * ldb + j;
                c0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br), c0);
                c1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 8), c1);
            }
            _mm256_storeu_ps(cr, c0);
            _mm256_storeu_ps(cr + 8, c1);
        }
        for (; j + 8 <= n; j += 8) {
            float* cr = c + i * ldc + j;
            __m256 c0 = accumulate ? _mm256_loadu_ps(cr) : _mm256_setzero_ps();
            for (std::size_t k = 0; k < k_len; ++k)
                c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + k), _mm256_loadu_ps(b + k * ldb + j), c0);
            _mm256_storeu_ps(cr, c0);
        }
        for (; j < n; ++j) {
            float s = accumulate ? c[i * ldc + j] : 0.f;
            for (std::size_t k = 0; k < k_len; ++k) s = __builtin_fmaf(a0[k], b[k * ldb + j], s);
            c[i * ldc + j] = s;
        }
    }
}

// exp(x) for x in about [-88, 88], within a few ulp (Cody-Waite reduction
// and a degree-6 polynomial).
VLMX_AVX2 inline __m256 exp8(__m256 x) {
    // The limits keep the power of two below within normal floats: -87.3 / ln 2 rounds to -126 and
    // 88.3 / ln 2 to 127, giving exponent fields of 1 and 254. Wider limits would produce a wrong
    // bit pattern.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
    // Splits x into fx * ln 2 plus a remainder of at most about 0.347 in size. For x = 1, fx is 1
    // and the remainder is about 0.307.
    const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, 0.693359375 and a small correction of opposite sign, which
    // keeps digits of the remainder that one rounded constant would lose.
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    const __m256 z = _mm256_mul_ps(x, x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    // The large terms 1 + x join last, so the small higher-order sum does not lose its precision
    // early.
    y = _mm256_fmadd_ps(y, z, _mm256_add_ps(x, _mm256_set1_ps(1.f)));
    // Builds 2^fx by writing fx + 127 into the exponent bits: fx = 1 gives 128 << 23, the float
    // 2.0. For x = 1 the product is about 1.359 * 2 = 2.718.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// The clamp in exp8 keeps the divisor finite for very negative x; at x = 0 the result is 1 / (1 +
// 1) = 0.5.
VLMX_AVX2 inline __m256 sigmoid8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh: an odd polynomial near zero, 1 - 2/(exp(2|x|) + 1) elsewhere.
VLMX_AVX2 inline __m256 tanh8(__m256 x) {
    // -0.f has only the sign bit set, so the and keeps the sign of x and the andnot below yields
    // |x|.
    const __m256 sign = _mm256_and_ps(x, _mm256_set1_ps(-0.f));
    const __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.f), x);
    const __m256 z = _mm256_mul_ps(x, x);
    __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
    // x + x * z * p(z) with the signed x, so this branch needs no sign repair.
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), x, x);
    const __m256 e = exp8(_mm256_add_ps(ax, ax));
    const __m256 big = _mm256_sub_ps(
        _mm256_set1_ps(1.f), _mm256_div_ps(_mm256_set1_ps(2.f), _mm256_add_ps(e, _mm256_set1_ps(1.f))));
    // big was computed from |x| and gets its sign back here: for x = -1, 1 - 2 / (7.389 + 1) =
    // 0.762 becomes -0.762.
    const __m256 large = _mm256_or_ps(big, sign);
    // Both forms are computed for all lanes and chosen per lane. Below 0.625 the exponential form
    // would subtract nearly equal numbers and lose digits; exactly 0.625 takes that form.
    return _mm256_blendv_ps(large, small, _mm256_cmp_ps(ax, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
}

VLMX_AVX2 void sigmoid(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, sigmoid8(_mm256_loadu_ps(x + i)));
    // For n = 11 the last 3 values go through a zero-filled buffer, so they get the same
    // polynomial as the rest and nothing past x + n is touched.
    if (i < n) {
        float tmp[8] = {};
        for (std::size_t k = i; k < n; ++k) tmp[k - i] = x[k];
        _mm256_storeu_ps(tmp, sigmoid8(_mm256_loadu_ps(tmp)));
        for (std::size_t k = i; k < n; ++k) x[k] = tmp[k - i];
    }
}

VLMX_AVX2 void tanh_(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, tanh8(_mm256_loadu_ps(x + i)));
    // Pads the remainder as sigmoid does; only the n - i real values are copied back.
    if (i < n) {
        float tmp[8] = {};
        for (std::size_t k = i; k < n; ++k) tmp[k - i] = x[k];
        _mm256_storeu_ps(tmp, tanh8(_mm256_loadu_ps(tmp)));
        for (std::size_t k = i; k < n; ++k) x[k] = tmp[k - i];
    }
}

// The order must follow the fields of Table. sigmoid and tanh_ have the same type, so swapping
// them would still compile.
const Table table{"avx2", gemv, gemm, sigmoid, tanh_};

}  // namespace

const Table* avx2() {
    // Both features are tested because the functions are compiled for both. The answer is stored
    // on the first call.
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok ? &table : nullptr;
}

}  // namespace onnx_stream::detail::kernels
