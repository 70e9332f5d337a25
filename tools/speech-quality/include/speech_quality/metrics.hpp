// Objective speech-quality figures of a denoiser's output against the clean
// speech it should recover.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace speech_quality {

// Scale-invariant signal-to-distortion ratio in dB of `estimate` against
// `reference` (same length; both made zero-mean first).
double si_sdr_db(std::span<const float> reference, std::span<const float> estimate);

// Frames of `frame` samples in which the clean speech is at least
// `below_peak_db` under its loudest frame: the pauses between words and sentences.
std::vector<bool> pause_frames(std::span<const float> clean, std::size_t frame = 480,
                               double below_peak_db = 45.0);

// Mean power of `signal` over the frames the mask marks (0 when none).
double masked_power(std::span<const float> signal, const std::vector<bool>& mask, std::size_t frame = 480);

struct Score {
    double si_sdr_in_db = 0;   // the noisy mixture
    double si_sdr_out_db = 0;  // the processed signal, aligned
    double pause_in_db = 0;    // noise power in pauses before, dB full scale
    double pause_out_db = 0;   // and after
    std::size_t pause_frames = 0;

    double si_sdr_improvement_db() const { return si_sdr_out_db - si_sdr_in_db; }
    double pause_reduction_db() const { return pause_in_db - pause_out_db; }
};

// Scores `processed` (which lags the input by `delay` samples) against
// `clean`, with the noisy input `noisy` as the baseline. The first `skip`
// samples (warm-up) are left out of both.
Score score(std::span<const float> clean, std::span<const float> noisy, std::span<const float> processed,
            std::size_t delay, std::size_t skip);

}  // namespace speech_quality
