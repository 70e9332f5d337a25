// Per-channel signal state of the deep-filtering runner: the STFT that turns a
// hop into one spectrum and back with overlap-add, the ERB band layout, and
// the running normalisation of the two feature sets the networks take.
// Built off the processing thread; the per-hop operations allocate nothing.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sievenet {

using Complex = std::complex<float>;

// Thrown for faults that correct construction rules out (mismatched buffer
// lengths, a transform that cannot run). Callers that must survive a broken
// model contain it; nothing in normal operation raises it.
class InternalFault : public std::exception {
public:
    explicit InternalFault(const char* what) : what_(what) {}
    const char* what() const noexcept override { return what_; }

private:
    const char* what_;
};

// ERB band widths in bins for `nb_bands` bands over a frame of `fft_size`;
// they add up to fft_size / 2 + 1.
std::vector<std::size_t> erb_fb(std::size_t sr, std::size_t fft_size, std::size_t nb_bands,
                                std::size_t min_nb_freqs);

// Feature smoothing factor for time constant `tau` seconds, rounded to the
// fewest decimals (three or more) that stay below 1. Empty when no such value
// exists (hop 0, tau negative, infinite or not a number).
std::optional<float> calc_norm_alpha(std::size_t sr, std::size_t hop_size, float tau);

class SieveState {
public:
    // Requires 2 * hop_size <= fft_size and an even, non-zero fft_size; the
    // runner refuses configurations that break this before building a state.
    SieveState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
               std::size_t min_nb_erb_freqs);
    SieveState(SieveState&&) noexcept;
    SieveState& operator=(SieveState&&) noexcept;
    ~SieveState();

    // Running band means start on a line from -60 dB down to -90 dB.
    void init_mean_norm_state();
    // Running magnitude means of the first `count` bins start on a line from
    // 0.001 down to 0.0001.
    void init_unit_norm_state(std::size_t count);

    // One normalised level per band, as many as `output` holds (at most the
    // band count).
    void feat_erb(std::span<const Complex> spectrum, float alpha, std::span<float> output);

    std::size_t sr() const { return sr_; }
    std::size_t fft_size() const { return fft_size_; }
    std::size_t hop_size() const { return hop_size_; }
    std::size_t n_bins() const { return n_bins_; }
    float window_norm() const { return window_norm_; }
    std::span<const float> window() const { return window_; }
    std::span<const std::size_t> band_widths() const { return band_widths_; }
    std::span<const float> erb_norm_state() const { return erb_norm_state_; }
    std::span<const float> spec_norm_state() const { return spec_norm_state_; }

private:
    friend void frame_analysis(std::span<const float>, std::span<Complex>, SieveState&);
    friend void frame_synthesis(std::span<Complex>, std::span<float>, SieveState&);
    friend void unit_norm_spec(std::span<const Complex>, float, std::span<Complex>, SieveState&);
    struct Plans;

    std::size_t sr_;
    std::size_t fft_size_;
    std::size_t hop_size_;
    std::size_t n_bins_;
    std::vector<float> window_;
    float window_norm_;
    std::vector<std::size_t> band_widths_;
    std::vector<float> analysis_tail_;    // last N - H input samples
    std::vector<float> synthesis_tail_;   // overlap-add remainder, N - H samples
    std::vector<float> frame_;            // N samples of transform scratch
    std::unique_ptr<Plans> plans_;        // forward and inverse real FFT of length N
    std::vector<float> erb_norm_state_;   // dB, one per band
    std::vector<float> spec_norm_state_;  // linear magnitude, one per deep-filtered bin
};

// One hop of hop_size samples in, one spectrum of n_bins bins out.
void frame_analysis(std::span<const float> input, std::span<Complex> output, SieveState& state);

// One spectrum in (used as scratch), hop_size samples out.
void frame_synthesis(std::span<Complex> input, std::span<float> output, SieveState& state);

// The first output.size() bins of `spectrum`, each divided by the root of its
// running magnitude mean in `state`.
void unit_norm_spec(std::span<const Complex> spectrum, float alpha, std::span<Complex> output,
                    SieveState& state);

}  // namespace sievenet
