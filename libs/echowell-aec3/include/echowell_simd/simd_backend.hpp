// The vector kernels of the canceller's inner loops. Each has a plain loop
// (the reference) and a four-lane vector form with the same arithmetic in the
// same order (SSE2 on x86-64; the plain loop where no vector unit is known).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace echowell_simd {

enum class SimdBackend : std::uint8_t {
    Fallback = 0,  // plain loops
    Neon = 1,      // four-lane vector loops
};

// The backend the canceller is built with: the vector one.
inline constexpr SimdBackend kVectorBackend = SimdBackend::Neon;

// out[k] = re[k]^2 + im[k]^2 for k < n.
void power_spectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im,
                    std::span<float> out, std::size_t n);

// acc += conj(X) * G over k < n.
void complex_multiply_accumulate(SimdBackend backend, std::span<const float> x_re,
                                 std::span<const float> x_im, std::span<const float> g_re,
                                 std::span<const float> g_im, std::span<float> acc_re,
                                 std::span<float> acc_im, std::size_t n);

// acc += X * H over k < n.
void complex_multiply_accumulate_standard(SimdBackend backend, std::span<const float> x_re,
                                          std::span<const float> x_im, std::span<const float> h_re,
                                          std::span<const float> h_im, std::span<float> acc_re,
                                          std::span<float> acc_im, std::size_t n);

}  // namespace echowell_simd
