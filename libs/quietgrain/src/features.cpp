/*
 * Keeps the audio history of one stream, derives the network's input from it, and shapes the
 * spectrum and turns it back into samples. push_input appends a filtered frame,
 * compute_frame_features fills the spectra X and P, the band energies and the feature vector,
 * pitch_filter and apply_band_gains change X in place, and synthesise overlaps the result with the
 * previous frame. The calls must keep that order because they pass data through members; only the
 * two gain steps may be left out. scratch_ and bin_gain_ are work buffers that later steps
 * overwrite.
 */
#include "quietgrain/features.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vlmx/contract.hpp"

namespace quietgrain::features {

DenoiseFeatures::DenoiseFeatures()
    : forward_(kiss_fftr_alloc(static_cast<int>(WINDOW_SIZE), 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(static_cast<int>(WINDOW_SIZE), 1, nullptr, nullptr)) {
    VLMX_CHECK(forward_ && inverse_, "cannot plan the {}-point real FFT", WINDOW_SIZE);
}

void DenoiseFeatures::push_input(std::span<const float> input) {
    VLMX_CHECK(input.size() == FRAME_SIZE, "denoiser frames hold {} samples, got {}", FRAME_SIZE,
               input.size());
    // The ranges overlap, which memmove allows and memcpy does not. The freed last FRAME_SIZE
    // places take the new samples.
    std::memmove(pitch_buf.data(), pitch_buf.data() + FRAME_SIZE,
                 (pitch_buf.size() - FRAME_SIZE) * sizeof(float));
    // Removes DC and rumble below the voice before any analysis.
    const double a1 = static_cast<double>(1.99599f);
    const double a2 = static_cast<double>(0.996f);
    float* out = pitch_buf.data() + pitch_buf.size() - FRAME_SIZE;
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        const double x = input[i];
        const double y = x + static_cast<double>(highpass_mem[0]);
        // The input weights 1, -2 and 1 sum to zero, so a constant input dies away. This line
        // needs the old highpass_mem[1], so it has to come before that one is updated.
        highpass_mem[0] = static_cast<float>(static_cast<double>(highpass_mem[1]) + (-2.0 * x + a1 * y));
        highpass_mem[1] = static_cast<float>(x - a2 * y);
        out[i] = static_cast<float>(y);
    }
}

void DenoiseFeatures::transform_input(Spectrum& out, BandValues& energies, std::size_t lag) {
    const auto& t = common::tables();
    // Lag 0 starts the window at PITCH_MAX_PERIOD, and a larger lag moves it that many samples
    // into the past. A lag above PITCH_MAX_PERIOD would start before the buffer.
    const float* src = pitch_buf.data() + (pitch::PITCH_MAX_PERIOD - lag);
    for (std::size_t i = 0; i < WINDOW_SIZE; ++i) scratch_[i] = src[i] * t.window[i];
    kiss_fftr(forward_.get(), scratch_.data(), out.data());
    for (auto& bin : out) {
        bin.r *= t.wnorm;
        bin.i *= t.wnorm;
    }
    compute_band_corr(energies, out, out);
}

bool DenoiseFeatures::compute_frame_features() {
    transform_input(X, Ex, 0);
    last_period = pitch_finder.process(pitch_buf);
    // P is the same window one pitch period earlier, so it resembles X where the sound is
    // periodic.
    transform_input(P, Ep, last_period);

    compute_band_corr(Exp, X, P);
    // Normalises the correlation to at most 1 in size, near 1 where both spectra agree. The 0.001
    // keeps a band without energy from dividing by zero.
    for (std::size_t i = 0; i < NB_BANDS; ++i) Exp[i] /= std::sqrt(0.001f + Ex[i] * Ep[i]);

    BandValues tmp;
    dct(tmp, Exp);
    for (std::size_t i = 0; i < NB_DELTA_CEPS; ++i) features[NB_BANDS + 2 * NB_DELTA_CEPS + i] = tmp[i];
    features[NB_BANDS + 2 * NB_DELTA_CEPS] -= 1.3f;
    features[NB_BANDS + 2 * NB_DELTA_CEPS + 1] -= 0.9f;
    // A period of 300 gives 0 and one of 400 gives 1.
    features[NB_BANDS + 3 * NB_DELTA_CEPS] = 0.01f * (static_cast<float>(last_period) - 300.0f);

    // Log spectrum with a floor that follows the loudest band and the
    // previous band, so empty bands do not dominate the cepstrum.
    BandValues ly;
    float log_max = -2.0f;
    float follow = -2.0f;
    float energy = 0.0f;
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        float l = std::log10(0.01f + Ex[i]);
        // After a band at 3, empty bands, whose own value is -2, come out as 1.5, 0, -1.5 and then
        // -2: the floor drops by 1.5 a band and never lies more than 7 below the loudest so far.
        l = std::max(log_max - 7.0f, std::max(follow - 1.5f, l));
        log_max = std::max(log_max, l);
        follow = std::max(follow - 1.5f, l);
        ly[i] = l;
        energy += Ex[i];
    }
    // Returns before the cepstral ring is touched, so silent frames leave no trace in the later
    // differences. X stays filled, since synthesise still needs it.
    if (energy < 0.04f) {
        features.fill(0.0f);
        return true;
    }

    dct(std::span<float, NB_BANDS>(features.data(), NB_BANDS), ly);
    features[0] -= 12.0f;
    features[1] -= 4.0f;

    auto& c0 = cepstral_mem[ceps_index];
    // Adding CEPS_MEM before subtracting keeps the unsigned index from wrapping: at index 0 the
    // previous frame is in slot CEPS_MEM - 1.
    const auto& c1 = cepstral_mem[(ceps_index + CEPS_MEM - 1) % CEPS_MEM];
    const auto& c2 = cepstral_mem[(ceps_index + CEPS_MEM - 2) % CEPS_MEM];
    // The cepstrum has to be saved first, because the loop below overwrites the start of features
    // with sums.
    std::copy_n(features.begin(), NB_BANDS, c0.begin());
    ceps_index = (ceps_index + 1) % CEPS_MEM;
    for (std::size_t i = 0; i < NB_DELTA_CEPS; ++i) {
        // Sum, slope and curvature over three frames: values 1, 2 and 4, oldest first, give 7, 3
        // and 1.
        features[i] = c0[i] + c1[i] + c2[i];
        features[NB_BANDS + i] = c0[i] - c2[i];
        features[NB_BANDS + NB_DELTA_CEPS + i] = c0[i] - 2.0f * c1[i] + c2[i];
    }

    // Spectral variability: how far each remembered frame is from its nearest neighbour.
    float spec_variability = 0.0f;
    for (std::size_t i = 0; i < CEPS_MEM; ++i) {
        float min_dist = 1e15f;
        for (std::size_t j = 0; j < CEPS_MEM; ++j) {
            // A frame's distance to itself is zero and would always win the minimum.
            if (i == j) continue;
            float dist = 0.0f;
            for (std::size_t k = 0; k < NB_BANDS; ++k) {
                const float d = cepstral_mem[i][k] - cepstral_mem[j][k];
                dist += d * d;
            }
            min_dist = std::min(min_dist, dist);
        }
        spec_variability += min_dist;
    }
    features[NB_FEATURES - 1] = spec_variability / static_cast<float>(CEPS_MEM) - 2.1f;
    return false;
}

void DenoiseFeatures::pitch_filter(const BandValues& g) {
    BandValues r;
    for (std::size_t i = 0; i < NB_BANDS; ++i) {
        float v;
        // A band more periodic than its gain gets the pitch spectrum at full strength. Otherwise
        // the share shrinks as the gain grows: correlation 0.5 with gain 0.8 gives v of about
        // 0.19, and gain 1 gives 0.
        if (Exp[i] > g[i]) {
            v = 1.0f;
        } else {
            const float e2 = Exp[i] * Exp[i];
            const float g2 = g[i] * g[i];
            v = e2 * (1.0f - g2) / (0.001f + g2 * (1.0f - e2));
        }
        // The second root brings the delayed spectrum to the level of the current one in this
        // band.
        r[i] = std::sqrt(std::clamp(v, 0.0f, 1.0f)) * std::sqrt(Ex[i] / (1e-8f + Ep[i]));
    }
    interp_band_gain(bin_gain_, r);
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        X[k].r += bin_gain_[k] * P[k].r;
        X[k].i += bin_gain_[k] * P[k].i;
    }
    BandValues new_e;
    compute_band_corr(new_e, X, X);
    BandValues norm;
    // Adding P changed the energy of the bands, so each is scaled back towards Ex: a band that
    // came out four times too strong gets 0.5.
    for (std::size_t i = 0; i < NB_BANDS; ++i) norm[i] = std::sqrt(Ex[i] / (1e-8f + new_e[i]));
    interp_band_gain(bin_gain_, norm);
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        X[k].r *= bin_gain_[k];
        X[k].i *= bin_gain_[k];
    }
}

// Has to come after pitch_filter, which pulls the band energies back to Ex and would undo these
// gains.
void DenoiseFeatures::apply_band_gains(const BandValues& g) {
    interp_band_gain(bin_gain_, g);
    for (std::size_t k = 0; k < FREQ_SIZE; ++k) {
        X[k].r *= bin_gain_[k];
        X[k].i *= bin_gain_[k];
    }
}

void DenoiseFeatures::synthesise(std::span<float> output) {
    VLMX_CHECK(output.size() >= FRAME_SIZE, "denoiser output needs {} samples, got {}", FRAME_SIZE,
               output.size());
    const auto& t = common::tables();
    kiss_fftri(inverse_.get(), X.data(), scratch_.data());
    // Neither FFT direction scales, so a round trip multiplies by WINDOW_SIZE. For a two-frame
    // window wnorm turns that into 2 and the 0.5 here into 1.
    for (std::size_t i = 0; i < WINDOW_SIZE; ++i) scratch_[i] = scratch_[i] * 0.5f * t.window[i];
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) output[i] = scratch_[i] + synthesis_mem[i];
    // The second half waits for the next frame, so it may be stored only after the old tail has
    // been added to the output.
    std::copy_n(scratch_.begin() + FRAME_SIZE, FRAME_SIZE, synthesis_mem.begin());
}

}  // namespace quietgrain::features
