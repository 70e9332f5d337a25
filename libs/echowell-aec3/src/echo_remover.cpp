/*
 * Removes echo from a capture block in place. Adaptive filters subtract a linear echo estimate,
 * the better of two filter outputs is selected, and both capture and residual are turned into
 * spectra. From these the echo state and the residual echo are estimated, which lead to one
 * suppression gain per frequency bin and matching comfort noise. Overlap-add then rebuilds the
 * lowest band, while upper bands get a single gain and an equal delay. Several stages read results
 * that a later stage left behind in the previous block, so their order must be kept.
 */
#include "echowell_aec3/echo_remover.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace echowell_aec3::echo_remover {
namespace {

using echo_path_change::EchoPathChange;

// Block energies of 64 samples with amplitude 30 and 60, that is 57600 and 230400.
constexpr float kCoarseMinCaptureEnergy = 30.0f * 30.0f * 64.0f;
constexpr float kCoarseMinEchoEnergy = 60.0f * 60.0f * 64.0f;
constexpr std::size_t kCrossFadeSamples = 30;

// 128-point square-root Hann window: sin(pi n / 128).
const std::array<float, kFftLength>& sqrt_hann128() {
    // The squares of w[n] and w[n + 64] add up to 1. Applying the window once before the forward
    // transform and once after the inverse therefore lets overlapping halves sum to a constant
    // level.
    static const std::array<float, kFftLength> w = [] {
        std::array<float, kFftLength> t{};
        for (std::size_t n = 0; n < kFftLength; ++n) {
            t[n] = static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n) / 128.0));
        }
        return t;
    }();
    return w;
}

void windowed_spectrum(std::span<const float, kBlockSize> previous,
                       std::span<const float, kBlockSize> current, FftData& out) {
    const auto& w = sqrt_hann128();
    std::array<float, kFftLength> frame;
    for (std::size_t n = 0; n < kBlockSize; ++n) {
        frame[n] = w[n] * previous[n];
        frame[kBlockSize + n] = w[kBlockSize + n] * current[n];
    }
    fft_forward(frame, out);
}

// The coarse filter wins in two ways: with an error at least 10% lower while the signals are loud
// enough to judge, or with any lower error when the refined filter leaves more energy than the
// capture had. With errors of 100000 refined and 95000 coarse the first test fails, but a capture
// energy of 98000 passes the second.
bool prefers_coarse(const subtractor_output::SubtractorOutput& o) {
    const float e2r = o.refined_error_energy;
    const float e2c = o.coarse_error_energy;
    const float y2 = o.capture_energy;
    if (e2c < 0.9f * e2r && y2 > kCoarseMinCaptureEnergy &&
        (o.refined_echo_energy > kCoarseMinEchoEnergy || o.coarse_echo_energy > kCoarseMinEchoEnergy)) {
        return true;
    }
    return e2c < e2r && y2 < e2r;
}

}  // namespace

// Rates below 16 kHz still count as one band, which keeps bands_ - 1 from wrapping. Every upper
// band of every channel gets one block of delay memory, initially silent.
EchoRemover::EchoRemover(const config::EchoCanceller3Config& config, echowell_simd::SimdBackend backend,
                         int sample_rate_hz, std::size_t render_channels, std::size_t capture_channels)
    : config_(config),
      backend_(backend),
      capture_channels_(capture_channels),
      bands_(static_cast<std::size_t>(std::max(1, sample_rate_hz / 16000))),
      gain_(config, capture_channels),
      analyzer_(config),
      state_(config, capture_channels),
      subtractor_(backend, config, render_channels, capture_channels),
      outputs_(capture_channels),
      step_detectors_(capture_channels),
      cng_(config, backend, capture_channels),
      residual_echo_(config, render_channels),
      scratch_(capture_channels),
      y2_(capture_channels),
      e2_(capture_channels),
      r2_(capture_channels),
      r2u_(capture_channels),
      s2_(capture_channels),
      lower_noise_(capture_channels),
      upper_noise_(capture_channels),
      upper_band_memory_((bands_ - 1) * capture_channels, std::vector<float>(kBlockSize, 0.0f)) {}

void EchoRemover::process_capture(EchoPathChange change, bool capture_saturated,
                                  const std::optional<echo_path_delay::EchoPathDelay>& delay_estimate,
                                  const render_buffer::RenderBuffer& render, block::Block* linear_output,
                                  block::Block& capture) {
    ++block_counter_;
    state_.update_capture_saturation(capture_saturated);

    // A detected delay that moved by less than half the filter leaves most of
    // the modelled echo path inside it: the filter moves with the alignment,
    // and its convergence, the ERLE and the suppressor's state stay valid.
    const bool realigned =
        change.delay_change == EchoPathChange::DelayAdjustment::NewDetectedDelay &&
        change.delay_shift_blocks != 0 &&
        static_cast<std::size_t>(std::abs(change.delay_shift_blocks)) <= config_.filter_refined.blocks / 2;
    // The half is an integer division: with 13 blocks a shift of up to 6 in either direction is
    // followed, while 7 takes the full reset path below. Clearing delay_change skips that path,
    // yet a gain change reported with it is still handled.
    if (realigned) {
        subtractor_.follow_realignment(change.delay_shift_blocks);
        for (auto& detector : step_detectors_) detector.reset();
        change.delay_change = EchoPathChange::DelayAdjustment::None;
    }
    const bool delay_changed = change.delay_change != EchoPathChange::DelayAdjustment::None;
    if (change.gain_change || delay_changed) {
        if (change.gain_change) {
            // The counter is set to 3 and lowered at the end of the same step, so gain changes
            // reported in the next two blocks are dropped and the third is accepted again. This
            // keeps one lasting change from resetting the filters block after block.
            if (gain_change_hangover_ == 0) {
                gain_change_hangover_ = 3;
            } else {
                change.gain_change = false;
            }
        }
        subtractor_.handle_echo_path_change(change);
        state_.handle_echo_path_change(change);
        if (delay_changed) {
            gain_.set_initial_state(true);
            for (auto& detector : step_detectors_) detector.reset();
        }
    }
    if (gain_change_hangover_ > 0) --gain_change_hangover_;

    // The delay comes from the previous block's state update. Negative values are cut to 0 because
    // the cast would turn them into huge numbers.
    analyzer_.update(render, static_cast<std::size_t>(std::max(0, state_.min_direct_path_filter_delay())));

    if (state_.transition_triggered()) {
        subtractor_.exit_initial_state();
        gain_.set_initial_state(false);
    }

    subtractor_.process(render, capture, analyzer_, state_.saturated_capture(), outputs_);
    for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
        // A detected shift moves this channel's filters after outputs_ was computed, so this
        // block's echo and error signals still belong to the unshifted filters.
        const int shift = step_detectors_[ch].update(capture.view(0, ch), outputs_[ch].refined_echo);
        if (shift != 0) subtractor_.shift_filters(ch, shift);
    }

    // The coarse output is taken if the configuration allows it and every channel prefers it; one
    // channel voting for refined decides for all.
    bool use_coarse = config_.use_coarse_output;
    for (std::size_t ch = 0; ch < capture_channels_ && use_coarse; ++ch)
        use_coarse = prefers_coarse(outputs_[ch]);
    const bool use_refined = !use_coarse;

    for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
        CaptureScratch& s = scratch_[ch];
        const auto& out = outputs_[ch];
        const auto& chosen = use_refined ? out.refined_error : out.coarse_error;
        if (use_refined == refined_output_last_selected_) {
            s.linear = chosen;
        } else {
            const auto& previous = use_refined ? out.coarse_error : out.refined_error;
            for (std::size_t k = 0; k < kBlockSize; ++k) {
                // Fades over 30 samples when the selection changes, to avoid a jump in the signal.
                // The new output's weight runs from 1/31 at k = 0 to 30/31 at k = 29.
                if (k < kCrossFadeSamples) {
                    const float a = static_cast<float>(k + 1) / 31.0f;
                    s.linear[k] = a * chosen[k] + (1.0f - a) * previous[k];
                } else {
                    s.linear[k] = chosen[k];
                }
            }
        }

        const auto y = capture.view(0, ch);
        windowed_spectrum(s.previous_capture, y, s.y);
        // The history may be replaced only after the transform above has used it as the first half
        // of its frame.
        std::copy(y.begin(), y.end(), s.previous_capture.begin());
        windowed_spectrum(s.previous_linear, s.linear, s.e);
        s.previous_linear = s.linear;

        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            // The linear output is capture minus estimated echo, so Y - E recovers the spectrum of
            // that echo estimate.
            const float dr = s.y.re[k] - s.e.re[k];
            const float di = s.y.im[k] - s.e.im[k];
            s2_[ch][k] = dr * dr + di * di;
        }
        s.y.power(backend_, y2_[ch]);
        s.e.power(backend_, e2_[ch]);
    }
    // Updated after the loop so that all channels compare against the same earlier selection and
    // fade together.
    refined_output_last_selected_ = use_refined;

    // The caller may pass null. What it gets is the lowest band before any suppression.
    if (linear_output) {
        for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
            const auto& e = scratch_[ch].linear;
            std::copy(e.begin(), e.end(), linear_output->view(0, ch).begin());
        }
    }

    state_.update(delay_estimate, subtractor_.refined_frequency_responses(),
                  subtractor_.refined_impulse_responses(), render, e2_, y2_, outputs_);

    const bool usable = state_.usable_linear_estimate();
    // The nearend decision dates from the previous block, since get_gain() has not run yet for
    // this one.
    residual_echo_.estimate(state_, render, s2_, y2_, gain_.is_dominant_nearend(), r2_, r2u_);

    // Subtraction may add power in some bins; the limit keeps the residual from counting as more
    // nearend than was captured. It follows state_.update(), which needs the unlimited values.
    if (usable) {
        for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
                e2_[ch][k] = std::min(e2_[ch][k], y2_[ch][k]);
        }
    }
    const std::vector<PowerSpectrum>& nearend = usable ? e2_ : y2_;
    const std::vector<PowerSpectrum>& echo = usable ? s2_ : r2_;

    // Must run before get_gain(), which reads the noise spectrum.
    cng_.compute(capture_saturated, nearend, lower_noise_, upper_noise_);

    float high_bands_gain = 1.0f;
    gain_.get_gain(config_, false, nearend, echo, r2_, r2u_, cng_.noise_spectrum(), analyzer_, state_,
                   render.block(0), change.clock_drift || config_.clock_drift, high_bands_gain, last_gain_);

    const auto& w = sqrt_hann128();
    for (std::size_t ch = 0; ch < capture_channels_; ++ch) {
        CaptureScratch& s = scratch_[ch];
        const FftData& x = usable ? s.e : s.y;
        const FftData& noise = lower_noise_[ch];
        FftData z;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            const float g = last_gain_[k];
            // Noise fills in the power the gain removes: g = 0.6 gives a noise factor of 0.8,
            // since 0.36 + 0.64 = 1. The max() protects the root should g exceed 1.
            const float n = std::sqrt(std::max(0.0f, 1.0f - g * g));
            z.re[k] = x.re[k] * g + n * noise.re[k];
            z.im[k] = x.im[k] * g + n * noise.im[k];
        }
        std::array<float, kFftLength> t;
        fft_inverse(z, t);
        auto band0 = capture.view(0, ch);
        constexpr float kScale = 1.0f / 64.0f;
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            // Joins the second half of the previous frame, fading out, with the first half of this
            // one, fading in. The result belongs to the previous block, so the lowest band leaves
            // one block late.
            band0[i] = (s.synthesis_overlap[i] * w[kBlockSize + i] + t[i] * w[i]) * kScale;
        }
        std::copy(t.begin() + kBlockSize, t.end(), s.synthesis_overlap.begin());

        if (capture.bands() > 1 && bands_ > 1) {
            std::array<float, kFftLength> tn;
            fft_inverse(upper_noise_[ch], tn);
            const float noise_gain =
                0.4f * std::sqrt(std::max(0.0f, 1.0f - high_bands_gain * high_bands_gain)) * kScale;
            // Bounded by both counts, since upper_band_memory_ was sized from bands_ and has no
            // room for more.
            for (std::size_t b = 1; b < std::min(capture.bands(), bands_); ++b) {
                auto band = capture.view(b, ch);
                for (float& v : band) v *= high_bands_gain;
                if (b == 1) {
                    for (std::size_t i = 0; i < kBlockSize; ++i) band[i] += tn[i] * noise_gain;
                }
                std::vector<float>& memory = upper_band_memory_[(b - 1) * capture_channels_ + ch];
                // Hands out the block stored last time and stores the current one, giving upper
                // bands the same one-block delay as the lowest band.
                std::swap_ranges(band.begin(), band.end(), memory.begin());
            }
        }
        // Limits the samples to the 16-bit range last, after gain and noise have been applied.
        for (std::size_t b = 0; b < capture.bands(); ++b) {
            for (float& v : capture.view(b, ch)) v = std::min(std::max(v, -32768.0f), 32767.0f);
        }
    }
}

}  // namespace echowell_aec3::echo_remover
