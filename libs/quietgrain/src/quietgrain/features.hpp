// Analysis state of one denoiser: the input history, the spectra of the
// current frame and of its pitch-delayed copy, band energies, the 42 network
// features and the overlap-add memory. Every buffer lives in the object; the
// FFT plans are made once, in the constructor.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include <kiss_fftr.h>

#include "quietgrain/common.hpp"
#include "quietgrain/pitch.hpp"

namespace quietgrain::features {

class DenoiseFeatures {
public:
    DenoiseFeatures();

    // Shifts the history by one frame and appends the high-passed `input`
    // (FRAME_SIZE samples, 16-bit scale).
    void push_input(std::span<const float> input);

    // Fills X, Ex, P, Ep, Exp and features from the pitch buffer; returns
    // true for a silent frame (its features are all 0).
    bool compute_frame_features();

    // Windowed transform of the pitch buffer delayed by `lag` samples, with
    // its band energies.
    void transform_input(Spectrum& out, BandValues& energies, std::size_t lag);

    // Mixes the pitch spectrum into X by how much the band gains `g` leave
    // of the periodic part, keeping each band's energy.
    void pitch_filter(const BandValues& g);

    // Scales every bin of X by the band gains spread over the bins.
    void apply_band_gains(const BandValues& g);

    // Inverse transform of X, windowed and overlap-added: FRAME_SIZE samples.
    void synthesise(std::span<float> output);

    // Persistent, 16-bit scale: the high-passed input, newest last.
    std::array<float, pitch::PITCH_BUF_SIZE> pitch_buf{};
    // Per frame: spectra of the frame (X) and of its pitch-delayed copy (P).
    Spectrum X{};
    Spectrum P{};
    // Per frame: band energies of X and P, and their normalised correlation.
    BandValues Ex{};
    BandValues Ep{};
    BandValues Exp{};
    // Per frame: the network's input.
    std::array<float, NB_FEATURES> features{};
    // Persistent: band cepstra of the last CEPS_MEM non-silent frames, ring.
    std::array<std::array<float, NB_BANDS>, CEPS_MEM> cepstral_mem{};
    std::size_t ceps_index = 0;  // the row the next frame writes
    pitch::PitchFinder pitch_finder;
    std::size_t last_period = 0;  // of the latest frame
    // Persistent: high-pass biquad memory.
    std::array<float, 2> highpass_mem{};
    // Persistent: second half of the previous synthesised window.
    std::array<float, FRAME_SIZE> synthesis_mem{};

private:
    struct PlanFree {
        void operator()(kiss_fftr_state* plan) const { kiss_fftr_free(plan); }
    };
    std::unique_ptr<kiss_fftr_state, PlanFree> forward_;
    std::unique_ptr<kiss_fftr_state, PlanFree> inverse_;
    std::array<float, WINDOW_SIZE> scratch_{};  // windowed time signal, per call
    BinValues bin_gain_{};                      // band values spread over the bins, per call
};

}  // namespace quietgrain::features
