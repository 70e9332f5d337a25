// Sizes, band layout and the read-only tables every denoiser instance shares,
// with the band and cepstrum helpers built on them.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include <kiss_fft.h>

#include "quietgrain/denoise.hpp"  // FRAME_SIZE, part of the public interface

namespace quietgrain {

inline constexpr std::size_t WINDOW_SIZE = 960;  // two frames, half overlapping
inline constexpr std::size_t FREQ_SIZE = 481;    // bins of the real transform; bin k = 50 Hz * k
inline constexpr std::size_t NB_BANDS = 22;
inline constexpr std::size_t NB_FEATURES = 42;
inline constexpr std::size_t CEPS_MEM = 8;
inline constexpr std::size_t NB_DELTA_CEPS = 6;

// Lower band edges in units of 4 bins (200 Hz); bins from 400 on belong to no band.
inline constexpr std::array<std::size_t, NB_BANDS> BAND_EDGES = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                                 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

using Spectrum = std::array<kiss_fft_cpx, FREQ_SIZE>;
using BandValues = std::array<float, NB_BANDS>;
using BinValues = std::array<float, FREQ_SIZE>;

// Triangular-band correlation of two spectra (with a == b: the band energies).
void compute_band_corr(BandValues& out, const Spectrum& a, const Spectrum& b);

// Spreads 22 band values linearly over the bins; bins 400 .. 480 get 0.
void interp_band_gain(BinValues& out, const BandValues& band);

// The 22-point DCT-II with orthonormal scaling.
void dct(std::span<float, NB_BANDS> out, std::span<const float, NB_BANDS> in);

namespace common {

struct Tables {
    // Analysis and synthesis window; its squared halves sum to 1 (perfect overlap-add).
    std::array<float, WINDOW_SIZE> window;
    // dct_table[j][k] = cos((j + 0.5) k pi / 22), first column scaled by sqrt(0.5).
    std::array<std::array<float, NB_BANDS>, NB_BANDS> dct_table;
    // 1 / sum of the squared window values: keeps band energies independent of the window.
    float wnorm;
};

// Built once, thread-safely, on first use; read-only for the life of the program.
const Tables& tables();

}  // namespace common
}  // namespace quietgrain
