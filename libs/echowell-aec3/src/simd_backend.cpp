/*
 * Computes per-bin power and running complex products over float arrays that keep real and
 * imaginary parts apart. Each public function runs a four-lane SSE2 loop when that code is
 * compiled in and the backend argument selects it, then passes the index it reached to a scalar
 * helper that finishes the range up to n. If the loop is skipped, that index is still 0 and the
 * helper does all the work. Both paths group the additions alike, so a bin is rounded the same way
 * in either, unless the compiler fuses multiplies with adds.
 */
#include "echowell_simd/simd_backend.hpp"

#include <cassert>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace echowell_simd {
namespace {

void power_spectrum_plain(const float* re, const float* im, float* out, std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < n; ++k) out[k] = re[k] * re[k] + im[k] * im[k];
}

// Adds conj(x) * g to the accumulator, hence the plus in the real part and the minus in the
// imaginary part. With x = 1 + 2i and g = 3 + 4i, the accumulator grows by 11 - 2i.
void cma_plain(const float* xr, const float* xi, const float* gr, const float* gi, float* ar, float* ai,
               std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < n; ++k) {
        ar[k] = (ar[k] + xr[k] * gr[k]) + xi[k] * gi[k];
        ai[k] = (ai[k] + xr[k] * gi[k]) - xi[k] * gr[k];
    }
}

// Adds the ordinary product x * h, without the conjugate. The same inputs as above, 1 + 2i and 3 +
// 4i, give -5 + 10i here, so the two helpers cannot stand in for each other.
void cma_standard_plain(const float* xr, const float* xi, const float* hr, const float* hi, float* ar,
                        float* ai, std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < n; ++k) {
        ar[k] = (ar[k] + xr[k] * hr[k]) - xi[k] * hi[k];
        ai[k] = (ai[k] + xr[k] * hi[k]) + xi[k] * hr[k];
    }
}

}  // namespace

void power_spectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im,
                    std::span<float> out, std::size_t n) {
    // The check disappears in NDEBUG builds, and the loops below index without bounds checks, so
    // callers must supply at least n elements in every span.
    assert(re.size() >= n && im.size() >= n && out.size() >= n);
    std::size_t k = 0;
#if defined(__SSE2__)
    if (backend == SimdBackend::Neon) {
        // Writing k + 4 <= n keeps the test valid for n below 4, where n - 4 would wrap around.
        // For n = 65 the loop covers bins 0 to 63 and leaves bin 64 to the scalar helper.
        for (; k + 4 <= n; k += 4) {
            const __m128 r = _mm_loadu_ps(&re[k]);
            const __m128 i = _mm_loadu_ps(&im[k]);
            _mm_storeu_ps(&out[k], _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
        }
    }
#else
    (void)backend;
#endif
    power_spectrum_plain(re.data(), im.data(), out.data(), k, n);
}

void complex_multiply_accumulate(SimdBackend backend, std::span<const float> x_re,
                                 std::span<const float> x_im, std::span<const float> g_re,
                                 std::span<const float> g_im, std::span<float> acc_re,
                                 std::span<float> acc_im, std::size_t n) {
    assert(x_re.size() >= n && x_im.size() >= n && g_re.size() >= n && g_im.size() >= n);
    assert(acc_re.size() >= n && acc_im.size() >= n);
    std::size_t k = 0;
#if defined(__SSE2__)
    if (backend == SimdBackend::Neon) {
        for (; k + 4 <= n; k += 4) {
            // Unaligned loads and stores are used because a span of floats gives no guarantee of
            // 16-byte alignment.
            const __m128 xr = _mm_loadu_ps(&x_re[k]);
            const __m128 xi = _mm_loadu_ps(&x_im[k]);
            const __m128 gr = _mm_loadu_ps(&g_re[k]);
            const __m128 gi = _mm_loadu_ps(&g_im[k]);
            const __m128 ar =
                _mm_add_ps(_mm_add_ps(_mm_loadu_ps(&acc_re[k]), _mm_mul_ps(xr, gr)), _mm_mul_ps(xi, gi));
            const __m128 ai =
                _mm_sub_ps(_mm_add_ps(_mm_loadu_ps(&acc_im[k]), _mm_mul_ps(xr, gi)), _mm_mul_ps(xi, gr));
            _mm_storeu_ps(&acc_re[k], ar);
            _mm_storeu_ps(&acc_im[k], ai);
        }
    }
#else
    (void)backend;
#endif
    cma_plain(x_re.data(), x_im.data(), g_re.data(), g_im.data(), acc_re.data(), acc_im.data(), k, n);
}

void complex_multiply_accumulate_standard(SimdBackend backend, std::span<const float> x_re,
                                          std::span<const float> x_im, std::span<const float> h_re,
                                          std::span<const float> h_im, std::span<float> acc_re,
                                          std::span<float> acc_im, std::size_t n) {
    assert(x_re.size() >= n && x_im.size() >= n && h_re.size() >= n && h_im.size() >= n);
    assert(acc_re.size() >= n && acc_im.size() >= n);
    std::size_t k = 0;
#if defined(__SSE2__)
    if (backend == SimdBackend::Neon) {
        for (; k + 4 <= n; k += 4) {
            const __m128 xr = _mm_loadu_ps(&x_re[k]);
            const __m128 xi = _mm_loadu_ps(&x_im[k]);
            const __m128 hr = _mm_loadu_ps(&h_re[k]);
            const __m128 hi = _mm_loadu_ps(&h_im[k]);
            const __m128 ar =
                _mm_sub_ps(_mm_add_ps(_mm_loadu_ps(&acc_re[k]), _mm_mul_ps(xr, hr)), _mm_mul_ps(xi, hi));
            const __m128 ai =
                _mm_add_ps(_mm_add_ps(_mm_loadu_ps(&acc_im[k]), _mm_mul_ps(xr, hi)), _mm_mul_ps(xi, hr));
            _mm_storeu_ps(&acc_re[k], ar);
            _mm_storeu_ps(&acc_im[k], ai);
        }
    }
#else
    (void)backend;
#endif
    cma_standard_plain(x_re.data(), x_im.data(), h_re.data(), h_im.data(), acc_re.data(), acc_im.data(), k,
                       n);
}

}  // namespace echowell_simd
