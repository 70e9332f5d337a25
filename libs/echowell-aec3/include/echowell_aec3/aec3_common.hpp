// Shared sizes and spectrum types of the block canceller: 64-sample blocks at
// 16 kHz, 65-bin spectra of the 128-point real FFT of two consecutive blocks.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "echowell_simd/simd_backend.hpp"

namespace echowell_aec3 {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kFftLength = 128;
inline constexpr std::size_t kFftLengthBy2 = 64;
inline constexpr std::size_t kFftLengthBy2Plus1 = 65;
inline constexpr std::size_t kNumBlocksPerSecond = 250;

using PowerSpectrum = std::array<float, kFftLengthBy2Plus1>;

// A complex spectrum: 65 real parts, then 65 imaginary parts.
struct FftData {
    std::array<float, kFftLengthBy2Plus1> re{};
    std::array<float, kFftLengthBy2Plus1> im{};

    void clear() {
        re.fill(0.0f);
        im.fill(0.0f);
    }
    // From the transform's packed layout (imaginary parts of bins 0 and 64 are 0).
    void unpack(std::span<const float, kFftLength> packed);
    void pack(std::span<float, kFftLength> packed) const;
    void power(echowell_simd::SimdBackend backend, PowerSpectrum& out) const;
};

// Forward transform of 128 time samples into a 65-bin spectrum.
void fft_forward(std::span<const float, kFftLength> samples, FftData& out);
// Unscaled inverse transform of a 65-bin spectrum into 128 samples.
void fft_inverse(const FftData& spectrum, std::span<float, kFftLength> out);

}  // namespace echowell_aec3
