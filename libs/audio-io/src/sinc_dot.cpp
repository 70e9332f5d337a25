/*
 * Computes planned resampler outputs, each a weighted sum of four dot products between one input
 * window and four consecutive table rows. A portable loop works everywhere, while an AVX2 and FMA
 * loop is compiled in on x86-64 with GNU-compatible compilers. run_wide() checks the processor
 * before handing out the wide loop, and fastest() picks one of the two and remembers it. Both take
 * the same arguments, so callers need only the function pointer.
 */
#include "sinc_dot.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VLMX_SINC_DOT_WIDE 1
#endif

namespace audio_io::resample::dot {
namespace {

float one_portable(const float* x, const float* rows, std::size_t taps, const KernelTap& tap) noexcept {
    // Eight independent partial sums per row let the compiler vectorise the
    // loop without reordering any single sum.
    float acc[4][8] = {};
    // Steps in whole blocks with no tail loop, so taps must be a multiple of 8 here and of 16 in
    // the AVX2 version.
    for (std::size_t k = 0; k < taps; k += 8) {
        for (std::size_t row = 0; row < 4; ++row) {
            const float* r = rows + row * taps + k;
            for (std::size_t j = 0; j < 8; ++j) acc[row][j] += x[k + j] * r[j];
        }
    }
    const auto& w = tap.weights;
    float lanes[8];
    for (std::size_t j = 0; j < 8; ++j) {
        // Weights are applied to the finished sums, costing four multiplications per lane instead
        // of four per tap.
        lanes[j] = (w[0] * acc[0][j] + w[1] * acc[1][j]) + (w[2] * acc[2][j] + w[3] * acc[3][j]);
    }
    return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

}  // namespace

void run_portable(const float* x, const float* table, std::size_t taps, const KernelTap* plan,
                  std::size_t count, float* out) noexcept {
    for (std::size_t n = 0; n < count; ++n) {
        // An offset in first may be negative, so the caller must keep enough readable samples in
        // front of x.
        out[n] = one_portable(x + plan[n].first, table + plan[n].row * taps, taps, plan[n]);
    }
}

#if defined(VLMX_SINC_DOT_WIDE)
namespace {

// Two accumulators per row, so that the multiply-adds of one row do not wait
// on each other; the weights apply lane by lane, and one horizontal sum ends it.
__attribute__((target("avx2,fma"), always_inline)) inline float one_avx2(const float* x, const float* rows,
                                                                         std::size_t taps,
                                                                         const KernelTap& tap) noexcept {
    const float* r0 = rows;
    const float* r1 = r0 + taps;
    const float* r2 = r1 + taps;
    const float* r3 = r2 + taps;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    // Each pass handles 16 taps: the a registers take the first eight and the b registers the next
    // eight.
    for (std::size_t k = 0; k < taps; k += 16) {
        const __m256 xa = _mm256_loadu_ps(x + k);
        const __m256 xb = _mm256_loadu_ps(x + k + 8);
        a0 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r0 + k), a0);
        b0 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r0 + k + 8), b0);
        a1 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r1 + k), a1);
        b1 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r1 + k + 8), b1);
        a2 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r2 + k), a2);
        b2 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r2 + k + 8), b2);
        a3 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r3 + k), a3);
        b3 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r3 + k + 8), b3);
    }
    const auto& w = tap.weights;
    __m256 v = _mm256_mul_ps(_mm256_set1_ps(w[0]), _mm256_add_ps(a0, b0));
    v = _mm256_fmadd_ps(_mm256_set1_ps(w[1]), _mm256_add_ps(a1, b1), v);
    v = _mm256_fmadd_ps(_mm256_set1_ps(w[2]), _mm256_add_ps(a2, b2), v);
    v = _mm256_fmadd_ps(_mm256_set1_ps(w[3]), _mm256_add_ps(a3, b3), v);
    // Folds eight lanes to four, two and one. This order and the single rounding of fused
    // operations differ from the portable loop, so the last bits of a result may differ too.
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// The target attribute permits AVX2 and FMA instructions here whatever the build flags, so this
// may run only after the check in run_wide(); elsewhere it would fault as an illegal instruction.
__attribute__((target("avx2,fma"))) void run_avx2(const float* x, const float* table, std::size_t taps,
                                                  const KernelTap* plan, std::size_t count,
                                                  float* out) noexcept {
    for (std::size_t n = 0; n < count; ++n) {
        out[n] = one_avx2(x + plan[n].first, table + plan[n].row * taps, taps, plan[n]);
    }
}

}  // namespace

Kernel run_wide() noexcept {
    // Fills in the data the checks below read, in case this runs during static initialisation
    // before the runtime has done so.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &run_avx2;
    return nullptr;
}
#else
Kernel run_wide() noexcept { return nullptr; }
#endif

Kernel fastest() noexcept {
    // Initialised once, even when threads race on the first call; later calls return the stored
    // pointer without probing the processor again.
    static const Kernel chosen = [] {
        const Kernel wide = run_wide();
        return wide != nullptr ? wide : &run_portable;
    }();
    return chosen;
}

}  // namespace audio_io::resample::dot
