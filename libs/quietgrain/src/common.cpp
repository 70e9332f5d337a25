/*
 * Computes the window and cosine tables once and converts between spectrum bins, overlapping
 * triangular bands and cosine coefficients. compute_band_corr gathers bins into bands and
 * interp_band_gain spreads band values back over the bins; both use the same edges and slopes and
 * have to change together. The tables are built on the first call of common::tables() and shared
 * read-only from then on, by dct here and by the windowing and scaling in the feature code.
 */
#include "quietgrain/common.hpp"

#include <cmath>
#include <numbers>

namespace quietgrain {

namespace common {
namespace {

Tables build_tables() {
    Tables t{};
    constexpr double pi = std::numbers::pi;
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        // With a window of two frames, the squares of values one frame apart add up to 1, so
        // windowing before the transform and again after it lets overlapping halves sum to the
        // original signal.
        const double s =
            std::sin(0.5 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(FRAME_SIZE));
        const auto w = static_cast<float>(std::sin(0.5 * pi * s * s));
        t.window[i] = w;
        t.window[WINDOW_SIZE - 1 - i] = w;
    }
    for (std::size_t j = 0; j < NB_BANDS; ++j) {
        for (std::size_t k = 0; k < NB_BANDS; ++k) {
            auto v = static_cast<float>(std::cos((static_cast<double>(j) + 0.5) * static_cast<double>(k) *
                                                 pi / static_cast<double>(NB_BANDS)));
            // The constant column is scaled by the square root of one half so that it has the same
            // norm as the others.
            if (k == 0) v *= 0.70710677f;
            t.dct_table[j][k] = v;
        }
    }
    double sum = 0.0;
    for (const float w : t.window) sum += static_cast<double>(w) * static_cast<double>(w);
    // For a two-frame window the squares sum to FRAME_SIZE, so this is about 1/480.
    t.wnorm = static_cast<float>(1.0 / sum);
    return t;
}

}  // namespace

const Tables& tables() {
    // C++ runs this initialiser once even if several threads arrive together.
    static const Tables t = build_tables();
    return t;
}

}  // namespace common

void compute_band_corr(BandValues& out, const Spectrum& a, const Spectrum& b) {
    out.fill(0.0f);
    for (std::size_t i = 0; i + 1 < NB_BANDS; ++i) {
        const std::size_t size = 4 * (BAND_EDGES[i + 1] - BAND_EDGES[i]);
        const std::size_t start = 4 * BAND_EDGES[i];
        for (std::size_t j = 0; j < size; ++j) {
            const std::size_t k = start + j;
            // The real part of a times the conjugate of b; with a and b the same spectrum it is
            // the energy of the bin.
            const float v = a[k].r * b[k].r + a[k].i * b[k].i;
            // Each bin is split between two neighbouring bands with weights that sum to 1: in a
            // band of 4 bins, bin 1 gives 0.75 to band i and 0.25 to the next.
            const float frac = static_cast<float>(j) / static_cast<float>(size);
            out[i] += (1.0f - frac) * v;
            out[i + 1] += frac * v;
        }
    }
    // The edge bands get only one half of a triangle each.
    out[0] *= 2.0f;
    out[NB_BANDS - 1] *= 2.0f;
}

void interp_band_gain(BinValues& out, const BandValues& band) {
    // Bins from the last band edge upwards are not reached by the loop and keep this zero, so
    // applying the result as a gain mutes them.
    out.fill(0.0f);
    for (std::size_t i = 0; i + 1 < NB_BANDS; ++i) {
        const std::size_t size = 4 * (BAND_EDGES[i + 1] - BAND_EDGES[i]);
        const std::size_t start = 4 * BAND_EDGES[i];
        for (std::size_t j = 0; j < size; ++j) {
            const float frac = static_cast<float>(j) / static_cast<float>(size);
            out[start + j] = (1.0f - frac) * band[i] + frac * band[i + 1];
        }
    }
}

// The input is read again for each coefficient, so out must not overlap in.
void dct(std::span<float, NB_BANDS> out, std::span<const float, NB_BANDS> in) {
    const auto& table = common::tables().dct_table;
    for (std::size_t k = 0; k < NB_BANDS; ++k) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < NB_BANDS; ++j) sum += in[j] * table[j][k];
        // The square root of 2/22, which makes the transform orthonormal for 22 bands; it has to
        // follow NB_BANDS.
        out[k] = sum * 0.30151134457776363f;
    }
}

}  // namespace quietgrain
