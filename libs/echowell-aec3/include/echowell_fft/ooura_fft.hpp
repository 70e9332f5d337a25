// The canceller's one transform: a 128-point real FFT working in place in
// the packed layout a[0] = R[0], a[1] = R[64], a[2k] = R[k], a[2k + 1] = I[k]
// (k = 1 .. 63), with R[k] = sum x[j] cos(2 pi j k / 128) and
// I[k] = sum x[j] sin(2 pi j k / 128). Allocates nothing.
#pragma once
#include <span>

namespace echowell_fft::ooura_fft {

inline constexpr int kLength = 128;

// Forward transform of 128 samples, in place, into the packed spectrum.
void forward(std::span<float, 128> a);

// Inverse of a packed spectrum, in place, unscaled: inverse(forward(x)) = 64 x.
void inverse(std::span<float, 128> a);

}  // namespace echowell_fft::ooura_fft
