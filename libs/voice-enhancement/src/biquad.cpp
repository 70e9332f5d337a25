/*
 * Turns a corner or centre frequency, a gain in dB and a Q into the five coefficients of a
 * second-order filter at the pipeline's sample rate. Each design builds six raw terms, and
 * normalised() divides them by a0, so that a0 becomes 1 and need not be stored. The functions keep
 * no state, so a caller may recompute coefficients at any time.
 */
#include "voice_enhancement/biquad.hpp"

#include <cmath>
#include <numbers>

#include "audio_core/pipeline/sample_rate.hpp"

namespace voice_enhancement {
namespace {

constexpr double kSampleRate = audio_core::pipeline::kSampleRate;

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return Biquad{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

Biquad Biquad::high_pass(double freq_hz) {
    const double w0 = 2.0 * std::numbers::pi * freq_hz / kSampleRate;
    const double cw = std::cos(w0);
    // Dividing by the square root of 2 is the same as a Q of 0.7071, which puts the response 3 dB
    // down at freq_hz.
    const double alpha = std::sin(w0) / std::numbers::sqrt2;
    return normalised((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

Biquad Biquad::band(BandKind kind, double freq_hz, double gain_db, double q) {
    const double w0 = 2.0 * std::numbers::pi * freq_hz / kSampleRate;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    // Half the gain in dB, as a factor: the numerator and denominator each supply one half. For 6
    // dB, a is 1.413 and the peak at its centre gives a * a = 1.995.
    const double a = std::pow(10.0, gain_db / 40.0);
    switch (kind) {
        case BandKind::Peak: {
            const double alpha = sw / (2.0 * q);
            return normalised(1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw,
                              1.0 - alpha / a);
        }
        case BandKind::LowShelf: {
            // The shelves fix their own slope here and ignore q.
            const double beta = 2.0 * std::sqrt(a) * (sw / 2.0) * std::numbers::sqrt2;
            return normalised(a * ((a + 1.0) - (a - 1.0) * cw + beta), 2.0 * a * ((a - 1.0) - (a + 1.0) * cw),
                              a * ((a + 1.0) - (a - 1.0) * cw - beta), (a + 1.0) + (a - 1.0) * cw + beta,
                              -2.0 * ((a - 1.0) + (a + 1.0) * cw), (a + 1.0) + (a - 1.0) * cw - beta);
        }
        case BandKind::HighShelf: {
            const double beta = 2.0 * std::sqrt(a) * (sw / 2.0) * std::numbers::sqrt2;
            return normalised(a * ((a + 1.0) + (a - 1.0) * cw + beta),
                              -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                              a * ((a + 1.0) + (a - 1.0) * cw - beta), (a + 1.0) - (a - 1.0) * cw + beta,
                              2.0 * ((a - 1.0) - (a + 1.0) * cw), (a + 1.0) - (a - 1.0) * cw - beta);
        }
    }
    return Biquad{};
}

}  // namespace voice_enhancement
