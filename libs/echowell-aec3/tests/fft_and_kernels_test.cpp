/*
 * Checks the 128-point real FFT against known spectra, the defining sums and its own inverse, and
 * the Neon spectral kernels against the plain loops. The FFT works in place on a packed array:
 * a[0] holds bin 0, a[1] holds bin 64, and a[2k] and a[2k+1] hold the real and imaginary parts of
 * bin k between them. The kernels take real and imaginary parts in separate arrays instead. Random
 * input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "echowell_fft/ooura_fft.hpp"
#include "echowell_simd/simd_backend.hpp"

namespace {

namespace fft = echowell_fft::ooura_fft;
using echowell_simd::SimdBackend;

// The standard does not fix the exact values a distribution yields, so they may differ between
// standard libraries; tests may rely on equal seeds giving equal frames, not on particular
// samples.
std::array<float, 128> random_frame(std::uint32_t seed, float scale = 1000.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::array<float, 128> a;
    for (float& v : a) v = d(rng);
    return a;
}

// Bins 0 and 64 of a real signal have no imaginary part, which is why the two real values can
// share the first pair.
void expect_packed(const std::array<float, 128>& a, float a0, float a1) {
    EXPECT_NEAR(a[0], a0, 1e-4f);
    EXPECT_NEAR(a[1], a1, 1e-4f);
}

TEST(Fft, UnitImpulseGivesAFlatSpectrum) {
    std::array<float, 128> a{};
    a[0] = 1.0f;
    fft::forward(a);
    expect_packed(a, 1.0f, 1.0f);
    // An impulse at sample 0 meets a cosine of 1 and a sine of 0 in every bin. The loop covers
    // bins 1 to 63, as the other two sit in the first pair.
    for (int k = 1; k < 64; ++k) {
        EXPECT_NEAR(a[2 * k], 1.0f, 1e-6f) << k;
        EXPECT_NEAR(a[2 * k + 1], 0.0f, 1e-6f) << k;
    }
}

TEST(Fft, ConstantAndAlternatingInputsLandInBinsZeroAndSixtyFour) {
    std::array<float, 128> constant;
    std::array<float, 128> alternating;
    for (int j = 0; j < 128; ++j) {
        constant[j] = 1.0f;
        // This is cos(pi * j), the tone of bin 64. The forward transform does not scale, so the
        // 128 samples add up to 128.
        alternating[j] = j % 2 == 0 ? 1.0f : -1.0f;
    }
    fft::forward(constant);
    fft::forward(alternating);
    expect_packed(constant, 128.0f, 0.0f);
    expect_packed(alternating, 0.0f, 128.0f);
    for (int i = 2; i < 128; ++i) {
        EXPECT_NEAR(constant[i], 0.0f, 1e-4f) << i;
        EXPECT_NEAR(alternating[i], 0.0f, 1e-4f) << i;
    }
}

// The imaginary part uses +sin, the opposite sign to the common FFT convention. Only input with
// nonzero imaginary parts can show this: the impulse and constant cases would pass with either
// sign, and a round trip would too if both directions were flipped.
TEST(Fft, ForwardMatchesTheDefiningSumsWithThePositiveSine) {
    const auto x = random_frame(5);
    auto a = x;
    fft::forward(a);
    for (int k = 0; k <= 64; ++k) {
        double re = 0.0, im = 0.0;
        for (int j = 0; j < 128; ++j) {
            re += x[j] * std::cos(2.0 * std::numbers::pi * j * k / 128.0);
            im += x[j] * std::sin(2.0 * std::numbers::pi * j * k / 128.0);
        }
        // Bin 64 has to be picked from a[1], since a[2 * 64] would lie past the end of the array.
        const float got_re = k == 0 ? a[0] : (k == 64 ? a[1] : a[2 * k]);
        EXPECT_NEAR(got_re, re, 0.05) << k;
        // For bins 0 and 64 the sine sum vanishes and the packed format has no slot for it.
        if (k > 0 && k < 64) {
            EXPECT_NEAR(a[2 * k + 1], im, 0.05) << k;
        }
    }
}

TEST(Fft, InverseOfForwardIsSixtyFourTimesTheInput) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const auto x = random_frame(seed);
        auto a = x;
        fft::forward(a);
        fft::inverse(a);
        // Neither direction scales, so a caller must divide by 64 to get its samples back. The
        // tolerance of 0.64 on the scaled values is 0.01 on samples of up to 1000.
        for (int j = 0; j < 128; ++j)
            EXPECT_NEAR(a[j], 64.0f * x[j], 64.0f * 1000.0f * 1e-5f) << seed << " " << j;
    }
}

// Inputs X and G and the accumulator A, each with 65 bins. All six arrays are drawn from one
// generator in a fixed order, so two objects with the same seed are identical.
struct KernelData {
    std::vector<float> xr, xi, gr, gi, ar, ai;
    explicit KernelData(std::uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-100.0f, 100.0f);
        for (auto* v : {&xr, &xi, &gr, &gi, &ar, &ai}) {
            v->resize(65);
            for (float& f : *v) f = d(rng);
        }
    }
};

TEST(SimdKernels, VectorFormsEqualThePlainLoops) {
    for (std::uint32_t seed : {7u, 8u}) {
        // Each backend needs its own copy because the multiply kernels add into ar and ai in
        // place.
        KernelData plain(seed), vector(seed);
        std::vector<float> p_plain(65), p_vector(65);
        echowell_simd::power_spectrum(SimdBackend::Fallback, plain.xr, plain.xi, p_plain, 65);
        // 65 bins are sixteen Neon registers of four floats and one bin over, so the remainder is
        // compared as well.
        echowell_simd::power_spectrum(SimdBackend::Neon, vector.xr, vector.xi, p_vector, 65);
        echowell_simd::complex_multiply_accumulate(SimdBackend::Fallback, plain.xr, plain.xi, plain.gr,
                                                   plain.gi, plain.ar, plain.ai, 64);
        echowell_simd::complex_multiply_accumulate(SimdBackend::Neon, vector.xr, vector.xi, vector.gr,
                                                   vector.gi, vector.ar, vector.ai, 64);
        // Adds to what the conjugate kernel left in ar and ai, so a difference in either kernel
        // reaches the comparison below.
        echowell_simd::complex_multiply_accumulate_standard(SimdBackend::Fallback, plain.xr, plain.xi,
                                                            plain.gr, plain.gi, plain.ar, plain.ai, 64);
        echowell_simd::complex_multiply_accumulate_standard(SimdBackend::Neon, vector.xr, vector.xi,
                                                            vector.gr, vector.gi, vector.ar, vector.ai, 64);
        // Same operations in the same order and no fused multiply-adds: equal bit for bit.
        EXPECT_EQ(p_plain, p_vector);
        EXPECT_EQ(plain.ar, vector.ar);
        EXPECT_EQ(plain.ai, vector.ai);
        EXPECT_EQ(plain.ar[64], vector.ar[64]) << "bin 64 is the caller's";
    }
}

TEST(SimdKernels, AccumulatesConjugateAndStandardProducts) {
    for (SimdBackend backend : {SimdBackend::Fallback, SimdBackend::Neon}) {
        std::vector<float> one_re(64, 1.0f), zero(64, 0.0f);
        KernelData d(3);
        std::vector<float> ar = d.ar, ai = d.ai;
        echowell_simd::complex_multiply_accumulate(backend, one_re, zero, d.gr, d.gi, ar, ai, 64);
        echowell_simd::complex_multiply_accumulate_standard(backend, one_re, zero, d.xr, d.xi, ar, ai, 64);
        for (int k = 0; k < 64; ++k) {
            // With X equal to one, conjugation changes nothing: both kernels add their second
            // factor as it is, on top of the accumulator's old value.
            EXPECT_FLOAT_EQ(ar[k], d.ar[k] + d.gr[k] + d.xr[k]);
            EXPECT_FLOAT_EQ(ai[k], d.ai[k] + d.gi[k] + d.xi[k]);
        }
        // conj(X) * G with X = i: re += X_im * G_im, im -= X_im * G_re.
        std::vector<float> acc_re(64, 0.0f), acc_im(64, 0.0f);
        // Swapping the two constant arrays turns X into i, where the conjugate does matter: the
        // standard product would give -G_im and G_re instead.
        echowell_simd::complex_multiply_accumulate(backend, zero, one_re, d.gr, d.gi, acc_re, acc_im, 64);
        EXPECT_FLOAT_EQ(acc_re[5], d.gi[5]);
        EXPECT_FLOAT_EQ(acc_im[5], -d.gr[5]);
    }
}

}  // namespace
