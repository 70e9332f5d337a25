/*
 * Moves spectra between the FFT's packed array and split real and imaginary parts, and wraps the
 * in-place transform for both directions.
 */
#include "echowell_aec3/aec3_common.hpp"

#include <algorithm>

#include "echowell_fft/ooura_fft.hpp"

namespace echowell_aec3 {

// The packed layout stores the real part of bin 64 in a[1], where bin 0's imaginary part would
// sit. A real signal has no imaginary part in either bin, so both are set to zero.
void FftData::unpack(std::span<const float, kFftLength> a) {
    re[0] = a[0];
    im[0] = 0.0f;
    re[64] = a[1];
    im[64] = 0.0f;
    for (std::size_t k = 1; k < 64; ++k) {
        re[k] = a[2 * k];
        im[k] = a[2 * k + 1];
    }
}

void FftData::pack(std::span<float, kFftLength> a) const {
    a[0] = re[0];
    a[1] = re[64];
    for (std::size_t k = 1; k < 64; ++k) {
        a[2 * k] = re[k];
        a[2 * k + 1] = im[k];
    }
}

void FftData::power(echowell_simd::SimdBackend backend, PowerSpectrum& out) const {
    echowell_simd::power_spectrum(backend, re, im, out, kFftLengthBy2Plus1);
}

void fft_forward(std::span<const float, kFftLength> samples, FftData& out) {
    std::array<float, kFftLength> a;
    // The transform overwrites its argument, so the read-only input is copied first.
    std::copy(samples.begin(), samples.end(), a.begin());
    echowell_fft::ooura_fft::forward(a);
    out.unpack(a);
}

void fft_inverse(const FftData& spectrum, std::span<float, kFftLength> out) {
    spectrum.pack(out);
    echowell_fft::ooura_fft::inverse(out);
}

}  // namespace echowell_aec3
