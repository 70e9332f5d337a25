/*
 * Judges block by block how far the echo canceller can be relied on: whether its filters
 * converged, missed the echo or diverged, how late the echo comes, whether it saturates and
 * whether the linear estimate is usable. The update runs its stages in a fixed order, because
 * later ones read what earlier ones wrote: convergence flags, filter delays, aligned render with
 * reverb, erle_ and erl_, saturation, initial phase, usability and last the reverb model.
 * Counters, render reverb and the transition flag carry over into the next block. An echo path
 * change discards part or all of this state.
 */
#include "echowell_aec3/aec_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace echowell_aec3::aec_state {
namespace {
constexpr std::size_t kStartupBlocks = 500;
constexpr std::uint64_t kStrongBlocksBeforeFilterDelays = 500;  // 2 s
// The level limits are block energies, not amplitudes: 50 squared times 64 gives 160000.
constexpr float kRefinedConvergedLevel = 50.0f * 50.0f * 64.0f;
constexpr std::uint32_t kMissedBlocksBeforeLettingGo = 63;  // 0.25 s
constexpr float kCoarseLooseLevel = 20.0f * 20.0f * 64.0f;
constexpr float kDivergedLevel = 30.0f * 30.0f * 64.0f;
constexpr float kEchoPeakSaturation = 20000.0f;
constexpr float kRenderSaturationProduct = 32000.0f;
constexpr std::uint64_t kConservativeInitialBlocks = 1250;
}  // namespace

AecState::AecState(const config::EchoCanceller3Config& config, std::size_t capture_channels)
    : config_(config),
      analyzer_(config, capture_channels),
      erle_(kStartupBlocks, config, capture_channels),
      erl_(kStartupBlocks),
      reverb_model_(config, capture_channels),
      transparent_(transparent_mode::TransparentMode::create(config)),
      filter_converged_(capture_channels),
      filter_delays_(capture_channels, 0),
      delay_headroom_blocks_(static_cast<int>(config.delay_headroom_samples / kBlockSize)),
      usable_per_channel_(capture_channels) {}

bool AecState::linear_filter_holds_echo() const {
    // The misses need not be consecutive. Only a converged filter or a full reset clears the
    // count, and a block that is neither a hit nor a miss leaves it as it is.
    return usable_linear_estimate() && echo_missed_blocks_ < kMissedBlocksBeforeLettingGo;
}

bool AecState::any_filter_converged() const {
    const auto v = filter_converged_.view();
    return std::any_of(v.begin(), v.end(), [](bool b) { return b; });
}

// The count of filter updates since the start, convergence_seen_ and known_delay_ are left alone,
// so after a reset the linear estimate needs only the shorter count since the reset to run up
// again.
void AecState::full_reset() {
    analyzer_.reset();
    capture_saturated_ = false;
    strong_not_saturated_render_blocks_ = 0;
    active_render_blocks_ = 0;
    initial_state_ = true;
    initial_state_blocks_ = 0;
    if (transparent_) transparent_->reset();
    erle_.reset(true);
    erl_.reset();
    filter_update_blocks_since_reset_ = 0;
    usable_linear_estimate_ = false;
    usable_per_channel_.fill(false);
    echo_missed_blocks_ = 0;
}

void AecState::handle_echo_path_change(const echo_path_change::EchoPathChange& change) {
    // A delay change invalidates everything learnt about the path, whereas a gain change alone
    // only resets erle_, in its milder form. The convergence flags are dropped either way.
    if (change.delay_change != echo_path_change::EchoPathChange::DelayAdjustment::None) {
        full_reset();
    } else if (change.gain_change) {
        erle_.reset(false);
    }
    filter_converged_.fill(false);
}

void AecState::update(const std::optional<echo_path_delay::EchoPathDelay>& delay_estimate,
                      const std::vector<std::vector<PowerSpectrum>>& h2,
                      const std::vector<std::vector<float>>& impulse_responses,
                      const render_buffer::RenderBuffer& render, std::span<const PowerSpectrum> e2,
                      std::span<const PowerSpectrum> y2,
                      std::span<const subtractor_output::SubtractorOutput> outputs) {
    const std::size_t channels = filter_converged_.size();

    // Subtractor output analysis.
    bool any_coarse_converged = false;
    bool all_diverged = true;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        const auto& o = outputs[ch];
        const float y2e = o.capture_energy;
        // With a capture energy of 200000, which passes the 160000 limit, the refined filter
        // converges below an error of 100000, and the coarse one needs less than 10000 for the
        // strict test. The level limit keeps near-silent blocks from counting as success.
        const bool refined_converged = o.refined_error_energy < 0.5f * y2e && y2e > kRefinedConvergedLevel;
        const bool coarse_strict = o.coarse_error_energy < 0.05f * y2e && y2e > kRefinedConvergedLevel;
        const bool coarse_loose = o.coarse_error_energy < 0.3f * y2e && y2e > kCoarseLooseLevel;
        const bool diverged =
            std::min(o.refined_error_energy, o.coarse_error_energy) > 1.5f * y2e && y2e > kDivergedLevel;
        filter_converged_[ch] = refined_converged || coarse_strict;
        // The loose coarse result goes to the transparent mode only. It sets no convergence flag.
        any_coarse_converged = any_coarse_converged || coarse_loose;
        all_diverged = all_diverged && diverged;
    }
    const bool any_converged = any_filter_converged();
    // A filter that misses the echo predicts one as loud as the capture and
    // takes out almost nothing. A reverberant tail beyond the filters, after
    // the far end fell silent, is not a miss: nothing is predicted there.
    bool all_missed = true;
    for (const auto& o : outputs) {
        // For a capture energy of 200000, a miss needs a predicted echo above 50000 while even the
        // better of the two errors stays above 160000. One output that fails the test stops the
        // block from counting.
        all_missed = all_missed && o.capture_energy > kRefinedConvergedLevel &&
                     o.refined_echo_energy > 0.25f * o.capture_energy &&
                     std::min(o.refined_error_energy, o.coarse_error_energy) > 0.8f * o.capture_energy;
    }
    if (any_converged) {
        // Counting stops at the limit, so the counter stays at 63 however long the misses last,
        // and one converged block brings it back to zero.
        echo_missed_blocks_ = 0;
    } else if (all_missed && echo_missed_blocks_ < kMissedBlocksBeforeLettingGo) {
        ++echo_missed_blocks_;
    }

    float max_echo_path_gain = 0.0f;
    // This must precede the delay selection, which reads the analyzer's delays, and the saturation
    // check, which uses the gain filled in here.
    const bool any_consistent = analyzer_.update(impulse_responses, render, max_echo_path_gain);

    if (config_.use_linear_output) {
        // A block without an estimate keeps the last known delay.
        if (delay_estimate) known_delay_ = delay_estimate;
        // Until 500 strong blocks have been seen, the configured headroom stands in for the
        // analyzer's delays, provided that some delay is known. Without one, the analyzer's values
        // are used from the start.
        const bool use_headroom =
            strong_not_saturated_render_blocks_ < kStrongBlocksBeforeFilterDelays && known_delay_;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            filter_delays_[ch] = use_headroom ? delay_headroom_blocks_ : analyzer_.filter_delays_blocks()[ch];
        }
        min_filter_delay_ = *std::min_element(filter_delays_.begin(), filter_delays_.end());
    }

    const block::Block& aligned = render.block(-static_cast<long>(min_filter_delay_));
    // The configured limit is an amplitude, so it is squared and multiplied by the block size to
    // compare with a block energy: a limit of 100 and 64 samples would give 640000.
    const float active_level = config_.active_render_limit * config_.active_render_limit * kBlockSize;
    bool active_render = false;
    float render_peak = 0.0f;
    for (std::size_t c = 0; c < aligned.channels(); ++c) {
        float e = 0.0f;
        for (float v : aligned.view(0, c)) {
            e += v * v;
            render_peak = std::max(render_peak, std::fabs(v));
        }
        // One channel above the level is enough to make the block active.
        active_render = active_render || e > active_level;
    }
    if (active_render) ++active_render_blocks_;
    // Blocks with a saturated capture are left out here, as they are in the initial phase and
    // filter update counts below, because they teach the filters little of use.
    if (active_render && !capture_saturated_) ++strong_not_saturated_render_blocks_;

    // Average render spectrum at the direct path, extended by its reverb.
    auto average = [](const std::vector<PowerSpectrum>& spectra, PowerSpectrum& out) {
        out.fill(0.0f);
        for (const auto& s : spectra) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) out[k] += s[k];
        }
        if (spectra.size() > 1) {
            for (float& v : out) v /= static_cast<float>(spectra.size());
        }
    };
    PowerSpectrum x2;
    PowerSpectrum x2_previous;
    average(render.spectrum(min_filter_delay_), x2);
    // The spectrum one block further back feeds the reverb tail, so the direct part in x2 is not
    // counted twice.
    average(render.spectrum(min_filter_delay_ + 1), x2_previous);
    const float decay = reverb_model_.reverb_decay(false);
    if (decay > 0.0f) {
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            // The tail is a decaying sum. With a decay of 0.5 and a steady power of 100 it goes
            // 50, 75, 87.5 and approaches 100.
            average_render_reverb_[k] = (average_render_reverb_[k] + x2_previous[k]) * decay;
        }
    }
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k)
        x2_with_reverb_[k] = x2[k] + average_render_reverb_[k];

    if (config_.audibility_stationarity) update_echo_audibility(render);

    // The flag was raised at the end of the previous update, so the reset comes one block after
    // the initial phase ended and before erle_ takes in new data.
    if (transition_triggered_) erle_.reset(false);
    erle_.update(render, h2, x2_with_reverb_, y2, e2, filter_converged_.view());
    // Unlike erle_, erl_ gets the aligned render spectra of the separate channels without the
    // reverb tail.
    const auto& aligned_spectra = render.spectrum(min_filter_delay_);
    erl_.update(filter_converged_.view(), aligned_spectra, y2);

    if (config_.echo_can_saturate) {
        echo_saturated_ = false;
        if (capture_saturated_) {
            // With a usable linear estimate the predicted echo peaks decide. Otherwise the echo is
            // bounded from the render peak: a peak of 4000 with a path gain of 1 gives 40000 after
            // the factor of 10, which exceeds 32000.
            if (usable_linear_estimate()) {
                for (std::size_t ch = 0; ch < channels; ++ch) {
                    echo_saturated_ = echo_saturated_ ||
                                      outputs[ch].refined_echo_peak > kEchoPeakSaturation ||
                                      outputs[ch].coarse_echo_peak > kEchoPeakSaturation;
                }
            } else {
                echo_saturated_ = render_peak * max_echo_path_gain * 10.0f > kRenderSaturationProduct;
            }
        }
    } else {
        echo_saturated_ = false;
    }

    const bool was_initial = initial_state_;
    if (active_render && !capture_saturated_) ++initial_state_blocks_;
    // The phase is measured in active, unsaturated blocks, not in elapsed time, so silence on the
    // far end prolongs it.
    initial_state_ = config_.conservative_initial_phase
                         ? initial_state_blocks_ < kConservativeInitialBlocks
                         : config_.initial_state_seconds * static_cast<float>(kNumBlocksPerSecond) >
                               static_cast<float>(initial_state_blocks_);
    // True for the one update in which the phase ends. A full reset starts the phase again, so
    // this can fire more than once.
    transition_triggered_ = was_initial && !initial_state_;

    if (transparent_) {
        transparent_->update(min_filter_delay_, any_consistent, any_converged, any_coarse_converged,
                             all_diverged, active_render, capture_saturated_);
    }

    if (active_render && !capture_saturated_) {
        ++filter_update_blocks_since_reset_;
        ++filter_update_blocks_since_start_;
    }
    convergence_seen_ = convergence_seen_ || any_converged;
    // At least 101 updates since the start and 51 since the last reset are needed, together with a
    // delay estimate for this block or any convergence seen so far. An active transparent mode
    // overrides all of these.
    usable_linear_estimate_ = filter_update_blocks_since_start_ > 100 &&
                              filter_update_blocks_since_reset_ > 50 &&
                              (delay_estimate.has_value() || convergence_seen_) && !transparent_mode_active();
    if (config_.use_linear_output) usable_per_channel_.fill(usable_linear_estimate_);

    stationary_block_ = config_.audibility_stationarity && stationarity_.is_block_stationary();

    // Runs last because it needs this block's filter quality, delays and usability flags. The
    // decay read earlier in this method therefore comes from the previous update.
    reverb_model_.update(analyzer_.highpassed_responses(), h2, erle_.linear_filter_quality(), filter_delays_,
                         usable_per_channel_.view(), stationary_block_);
}

void AecState::update_echo_audibility(const render_buffer::RenderBuffer& render) {
    const auto& spectra = render.spectrum_buffer();
    const auto& blocks = render.block_buffer();
    // The first call only notes the write positions, since there is no earlier position to read
    // from.
    if (!audibility_spectrum_write_) {
        audibility_spectrum_write_ = spectra.pos.write;
        audibility_block_write_ = blocks.pos.write;
    } else {
        if (!non_zero_render_seen_ && !known_delay_) {
            // An empty batch counts as too low, and so does a batch in which even one block has no
            // sample reaching 10 in any channel.
            bool too_low = audibility_block_write_ == blocks.pos.write;
            for (std::size_t idx = audibility_block_write_; idx != blocks.pos.write;) {
                // The index advances before the read, so this covers the blocks after the old
                // position up to and including the new one. The spectra below are walked the other
                // way, from the old position up to but excluding the new one.
                idx = blocks.pos.next(idx);
                const block::Block& b = blocks.buffer[idx];
                float peak = 0.0f;
                for (float v : b.view(0, 0)) peak = std::max(peak, std::fabs(v));
                for (std::size_t c = 1; c < b.channels(); ++c) {
                    for (float v : b.view(0, c)) peak = std::max(peak, std::fabs(v));
                }
                if (peak < 10.0f) too_low = true;
            }
            non_zero_render_seen_ = !too_low;
            audibility_block_write_ = blocks.pos.write;
        }
        if (non_zero_render_seen_) {
            for (std::size_t idx = *audibility_spectrum_write_; idx != spectra.pos.write;
                 idx = spectra.pos.previous(idx)) {
                stationarity_.update_noise_estimator(spectra.buffer[idx]);
            }
        }
        audibility_spectrum_write_ = spectra.pos.write;
    }

    if (known_delay_ || config_.audibility_stationarity_at_init) {
        const long delay = min_filter_delay_;
        const std::size_t current = spectra.pos.offset(spectra.pos.read, delay);
        // The look-ahead is clamped before the unsigned cast: a headroom of 5 and a delay of 3
        // give 3, while 2 and 6 would give -3 and become 0.
        const long look_ahead = std::max(0L, static_cast<long>(render.headroom()) - delay + 1);
        stationarity_.update_stationarity_flags(spectra, average_render_reverb_, current,
                                                static_cast<std::size_t>(look_ahead));
    }
}

// A stationary band gets a factor of 0 and the others 1. Until enough strong blocks have passed,
// every band keeps 1, unless the configuration allows stationarity to be used from the start.
void AecState::residual_echo_scaling(PowerSpectrum& scaling) const {
    const std::uint64_t needed = config_.conservative_initial_phase ? 375 : 200;
    const bool had_time = strong_not_saturated_render_blocks_ >= needed;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        scaling[k] =
            stationarity_.is_band_stationary(k) && (had_time || config_.audibility_stationarity_at_init)
                ? 0.0f
                : 1.0f;
    }
}

}  // namespace echowell_aec3::aec_state
