/*
 * Holds the per-channel signal processing around the model: a windowed overlapping transform in
 * both directions, the division of bins into bands, and two normalised feature sets. A state keeps
 * the samples and running norms that link one hop to the next, so each channel needs its own and
 * its hops must come in order. Analysis and synthesis share one scratch frame, so they must not
 * run at the same time on one state. The norm states are filled by separate init calls after
 * construction.
 */
#include "sievenet/state.hpp"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace sievenet {

// The transform calls cast Complex pointers to kissfft's own type, which requires equal sizes.
static_assert(sizeof(Complex) == sizeof(kiss_fft_cpx));

// Owns both transform plans and frees them on destruction; copying is disabled because two owners
// would free the same plans.
struct SieveState::Plans {
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;

    explicit Plans(std::size_t n)
        : forward(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr)),
          inverse(kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr)) {
        if (forward == nullptr || inverse == nullptr) {
            // A constructor that throws does not run its own destructor, so a plan that did
            // succeed must be freed here.
            release();
            throw InternalFault("FFT plan failed");
        }
    }
    Plans(const Plans&) = delete;
    Plans& operator=(const Plans&) = delete;
    ~Plans() { release(); }

    void release() {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
        forward = inverse = nullptr;
    }
};

// Splits the bins into bands of equal width on an ERB scale, narrow at low and wide at high
// frequencies, with at least min_nb_freqs bins each before the last band is adjusted.
std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs) {
    const float erb_high = 9.265f * std::log(1.0f + static_cast<float>(sr / 2) / 228.84552f);
    const float step = erb_high / static_cast<float>(nb_bands);
    const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
    const auto min_width = static_cast<std::int64_t>(min_nb_freqs);

    // Signed on purpose: a band squeezed by the previous band's overflow can
    // come out negative before it is raised to the smallest width.
    std::vector<std::int64_t> widths;
    widths.reserve(nb_bands);
    std::int64_t prev = 0;
    std::int64_t over = 0;
    for (std::size_t k = 1; k <= nb_bands; ++k) {
        // Converts the band's upper edge from the ERB scale back to Hz and then to a bin number;
        // at 48000 Hz and fft_size 960 one bin is 50 Hz.
        const float f = (std::exp(step * static_cast<float>(k) / 9.265f) - 1.0f) * 228.84552f / freq_width;
        const auto fb = static_cast<std::int64_t>(std::round(f));
        // Bins lent to a narrow band are taken back from the next. With a minimum of 2 and edges
        // 1, 2, 3 the raw widths are 1, 0 and -1; each is raised to 2, and over grows to 1, 2 and
        // 3.
        const std::int64_t width = fb - prev - over;
        if (width < min_width) {
            widths.push_back(min_width);
            over = min_width - width;
        } else {
            widths.push_back(width);
            over = 0;
        }
        prev = fb;
    }
    std::vector<std::size_t> result(widths.size());
    if (widths.empty()) {
        return result;
    }
    // The edges run up to fft_size / 2, but the spectrum has one bin more.
    widths.back() += 1;
    std::int64_t total = 0;
    for (auto w : widths) {
        total += w;
    }
    const std::int64_t excess = total - static_cast<std::int64_t>(fft_size / 2 + 1);
    // The last band absorbs the difference from the real bin count, in either direction. The clamp
    // at 0 stops a negative width from turning into a huge unsigned one.
    widths.back() = std::max<std::int64_t>(widths.back() - excess, 0);
    std::ranges::transform(widths, result.begin(),
                           [](std::int64_t w) { return static_cast<std::size_t>(w); });
    return result;
}

// Gives the decay over one hop for time constant tau, rounded to the fewest decimals, from three
// up, that stay below 1. Hop 480 at 48000 Hz with tau 1 gives exp(-0.01) = 0.99005 and returns
// 0.99, while 0.9998 would round to 1 at three decimals and so keeps four.
std::optional<float> calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau) {
    const float dt = -static_cast<float>(hop_size) / static_cast<float>(sr);
    const float a = std::exp(dt / tau);
    if (!(a < 1.0f)) {
        return std::nullopt;  // covers NaN: no rounding of it is ever below 1
    }
    // Any float below 1 rounds below 1 by about eight decimals; the bound
    // keeps the scale finite regardless.
    float scale = 100.0f;
    for (int precision = 3; precision <= 38; ++precision) {
        scale *= 10.0f;
        const float r = std::round(a * scale) / scale;
        if (r < 1.0f) {
            return r;
        }
    }
    return a;
}

namespace {

std::size_t checked_fft_size(std::size_t fft_size, std::size_t hop_size) {
    // The limit on the hop keeps m - h in frame_analysis() and frame_synthesis() from wrapping
    // below zero.
    if (fft_size == 0 || fft_size % 2 != 0 || 2 * hop_size > fft_size) {
        throw InternalFault("unsupported STFT sizes");
    }
    return fft_size;
}

}  // namespace

// The window norm works out as 2 * hop_size / fft_size^2, which is 1/960 for 960 and 480. kissfft
// does not scale its inverse, so this factor cancels the gain of the round trip.
SieveState::SieveState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
                       std::size_t min_nb_erb_freqs)
    : sr_(sr),
      fft_size_(checked_fft_size(fft_size, hop_size)),
      hop_size_(hop_size),
      n_bins_(fft_size / 2 + 1),
      window_(fft_size),
      window_norm_(1.0f / (static_cast<float>(fft_size) * static_cast<float>(fft_size) /
                           (2.0f * static_cast<float>(hop_size)))),
      band_widths_(erb_fb(sr, fft_size, nb_erb, min_nb_erb_freqs)),
      analysis_tail_(fft_size - hop_size, 0.0f),
      synthesis_tail_(fft_size - hop_size, 0.0f),
      frame_(fft_size, 0.0f) {
    plans_ = std::make_unique<Plans>(fft_size);
    const double half = static_cast<double>(fft_size / 2);
    for (std::size_t i = 0; i < fft_size; ++i) {
        const double s = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / (2.0 * half));
        // For a hop of half the frame, the squares of two window values half a frame apart add up
        // to 1, so windowing at both analysis and synthesis restores the level.
        window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
    }
}

SieveState::SieveState(SieveState&&) noexcept = default;
SieveState& SieveState::operator=(SieveState&&) noexcept = default;
SieveState::~SieveState() = default;

// Starts the running band means on a straight line from -60 dB in the first band to -90 dB in the
// last.
void SieveState::init_mean_norm_state() {
    const std::size_t n = band_widths_.size();
    erb_norm_state_.assign(n, 0.0f);
    // A single band has no slope; it sits at the start of the line.
    const float step = n > 1 ? 30.0f / static_cast<float>(n - 1) : 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        erb_norm_state_[i] = -60.0f - step * static_cast<float>(i);
    }
}

// Starts the running magnitudes on a line from 0.001 down to 0.0001. Being above zero, they keep
// unit_norm_spec() from dividing by zero when the first frames are silent.
void SieveState::init_unit_norm_state(std::size_t count) {
    spec_norm_state_.assign(count, 0.0f);
    const float step = count > 1 ? 0.0009f / static_cast<float>(count - 1) : 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        spec_norm_state_[i] = 0.001f - step * static_cast<float>(i);
    }
}

// Takes the mean power per band in dB, updates the running mean and returns the distance from it
// divided by 40. With 0 dB, a state of -60 and alpha 0.99, the state becomes -59.4 and the output
// 1.485.
void SieveState::feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> output) {
    std::ranges::fill(output, 0.0f);
    const std::size_t bands = std::min(output.size(), band_widths_.size());
    std::size_t bin = 0;
    for (std::size_t k = 0; k < bands; ++k) {
        const std::size_t width = band_widths_[k];
        // For a band of width 0 this is infinite, but the loop then does not run and e stays 0.
        const float scale = 1.0f / static_cast<float>(width);
        float e = 0.0f;
        for (std::size_t j = 0; j < width && bin < spectrum.size(); ++j, ++bin) {
            e += std::norm(spectrum[bin]) * scale;
        }
        output[k] = e;
    }
    for (float& v : output) {
        // The small offset puts silence at -100 dB instead of minus infinity, which would stick in
        // the running mean.
        v = 10.0f * std::log10(v + 1e-10f);
    }
    const std::size_t normed = std::min(output.size(), erb_norm_state_.size());
    for (std::size_t k = 0; k < normed; ++k) {
        float& state = erb_norm_state_[k];
        state = output[k] * (1.0f - alpha) + state * alpha;
        output[k] = (output[k] - state) / 40.0f;
    }
}

// Transforms the last fft_size samples: the kept tail followed by the new hop. input must hold one
// hop and output one value per bin, otherwise it throws.
void frame_analysis(std::span<const float> input, std::span<Complex> output, SieveState& state) {
    const std::size_t n = state.fft_size_;
    const std::size_t h = state.hop_size_;
    const std::size_t m = n - h;
    if (input.size() != h || output.size() != state.n_bins_) {
        throw InternalFault("FFT forward failed");
    }
    const float* w = state.window_.data();
    float* b = state.frame_.data();
    float* tail = state.analysis_tail_.data();
    for (std::size_t i = 0; i < m; ++i) {
        b[i] = tail[i] * w[i];
    }
    for (std::size_t i = 0; i < h; ++i) {
        b[m + i] = input[i] * w[m + i];
    }
    // Drops the oldest hop and appends the new one. The tail is read for the frame above first, so
    // this must stay after the windowing. At a hop of half the frame nothing is shifted and the
    // whole tail is replaced.
    std::copy(tail + h, tail + m, tail);
    std::ranges::copy(input, tail + (m - h));
    kiss_fftr(state.plans_->forward, b, reinterpret_cast<kiss_fft_cpx*>(output.data()));
    for (Complex& x : output) {
        x *= state.window_norm_;
    }
}

// Overlap-add: a hop of output is finished once the current frame's start is added to what earlier
// frames left in the tail. The input spectrum is changed in place.
void frame_synthesis(std::span<Complex> input, std::span<float> output, SieveState& state) {
    const std::size_t n = state.fft_size_;
    const std::size_t h = state.hop_size_;
    const std::size_t m = n - h;
    if (input.size() != state.n_bins_ || output.size() != h) {
        throw InternalFault("FFT inverse failed");
    }
    // A real signal's DC and Nyquist bins are real.
    input.front().imag(0.0f);
    input.back().imag(0.0f);
    float* y = state.frame_.data();
    kiss_fftri(state.plans_->inverse, reinterpret_cast<const kiss_fft_cpx*>(input.data()), y);
    const float* w = state.window_.data();
    for (std::size_t i = 0; i < n; ++i) {
        y[i] *= w[i];
    }
    float* tail = state.synthesis_tail_.data();
    for (std::size_t i = 0; i < h; ++i) {
        output[i] = y[i] + tail[i];
    }
    for (std::size_t i = 0; i < m - h; ++i) {
        // Reads h places ahead of where it writes, so ascending order uses the old tail values
        // before they are overwritten.
        tail[i] = tail[i + h] + y[h + i];
    }
    // The frame's last hop overlaps no earlier frame, so it is stored rather than added. With 960
    // and 240, samples 720 to 959 go to tail positions 480 to 719.
    std::copy(y + m, y + n, tail + (m - h));
}

// Copies the lowest bins and divides each by the square root of its running magnitude, leaving
// spectrum itself unchanged. Bins without a norm state are copied as they are.
void unit_norm_spec(std::span<const Complex> spectrum, float alpha, std::span<Complex> output,
                    SieveState& state) {
    if (spectrum.size() < output.size()) {
        throw InternalFault("spectrum shorter than the deep-filtered bins");
    }
    std::copy_n(spectrum.begin(), output.size(), output.begin());
    const std::size_t normed = std::min(output.size(), state.spec_norm_state_.size());
    for (std::size_t j = 0; j < normed; ++j) {
        const float magnitude = std::hypot(output[j].real(), output[j].imag());
        float& s = state.spec_norm_state_[j];
        // Updated before the division, so the current frame already counts in its own norm.
        s = (1.0f - alpha) * magnitude + alpha * s;
        output[j] /= std::sqrt(s);
    }
}

}  // namespace sievenet
