/*
 * Estimates, block by block, whether the capture is likely to hold no echo of the render, and
 * keeps the verdict in active_. A factory picks one of two deciders: one counts blocks and
 * compares the counts with fixed limits, the other carries a probability from one active render
 * block to the next. Both expect one update per capture block, since the counts stand for time at
 * 4 ms a block.
 */
#include "echowell_aec3/transparent_mode.hpp"

namespace echowell_aec3::transparent_mode {
namespace {
constexpr std::uint64_t kBlocksSinceConvergedForReset = 5000;         // 20 s
constexpr std::uint64_t kActiveBlocksSinceConvergedForReset = 15000;  // 60 s
constexpr std::uint64_t kDivergedBlocksForReset = 60;
constexpr std::uint64_t kConvergedBlocksForFiniteErl = 50;
constexpr std::uint64_t kInitialSaneFilterWindow = 1250;            // 5 s
constexpr std::uint64_t kSaneFilterWindow = 7500;                   // 30 s
constexpr std::uint64_t kStrongRenderBlocksForTransparency = 1500;  // 6 s
}  // namespace

// Returns null when erl_bounded is set, whatever the probabilistic flag says, so a caller must
// handle having no decider at all.
std::unique_ptr<TransparentMode> TransparentMode::create(const config::EchoCanceller3Config& config) {
    if (config.erl_bounded) return nullptr;
    if (config.probabilistic_transparent_mode) return std::make_unique<ProbabilisticTransparentMode>();
    return std::make_unique<CountingTransparentMode>(config);
}

CountingTransparentMode::CountingTransparentMode(const config::EchoCanceller3Config& config)
    : linear_stable_echo_path_(config.linear_stable_echo_path) {}

void CountingTransparentMode::reset() {
    // 10000 is already past the 5000-block limit, so the next non-converged block clears
    // num_converged_blocks_ at once, while a converged block restarts the run at 0.
    non_converged_sequence_size_ = 10000;
    diverged_sequence_size_ = 0;
    strong_not_saturated_render_blocks_ = 0;
    if (linear_stable_echo_path_) recent_convergence_during_activity_ = false;
}

void CountingTransparentMode::update(int filter_delay_blocks, bool any_filter_consistent,
                                     bool any_filter_converged, bool /*any_coarse_filter_converged*/,
                                     bool all_filters_diverged, bool active_render, bool saturated_capture) {
    ++capture_blocks_;
    // This is a running total, not a run length: silent or saturated blocks pause it, and reset()
    // sets it back to zero.
    if (active_render && !saturated_capture) ++strong_not_saturated_render_blocks_;

    if (any_filter_consistent && filter_delay_blocks < 5) {
        sane_filter_observed_ = true;
        active_blocks_since_sane_filter_ = 0;
    } else if (active_render) {
        ++active_blocks_since_sane_filter_;
    }

    if (any_filter_converged) {
        recent_convergence_during_activity_ = true;
        active_non_converged_sequence_size_ = 0;
        non_converged_sequence_size_ = 0;
        ++num_converged_blocks_;
    } else {
        if (++non_converged_sequence_size_ > kBlocksSinceConvergedForReset) num_converged_blocks_ = 0;
        // The short circuit advances this counter on active render only, so silence never uses up
        // the 60 s.
        if (active_render && ++active_non_converged_sequence_size_ > kActiveBlocksSinceConvergedForReset) {
            recent_convergence_during_activity_ = false;
        }
    }

    if (all_filters_diverged) {
        // The run length was tested above, so a 60th diverged block in a row takes effect on the
        // next non-converged block.
        if (++diverged_sequence_size_ >= kDivergedBlocksForReset) non_converged_sequence_size_ = 10000;
    } else {
        diverged_sequence_size_ = 0;
    }

    if (active_non_converged_sequence_size_ > kActiveBlocksSinceConvergedForReset)
        finite_erl_recently_detected_ = false;
    if (num_converged_blocks_ > kConvergedBlocksForFiniteErl) finite_erl_recently_detected_ = true;

    if (finite_erl_recently_detected_) {
        active_ = false;
        return;
    }
    // Until a consistent short-delay filter has been seen, the first 1250 capture blocks count as
    // sane; afterwards the window is 7500 active blocks.
    const bool sane_filter_recently_seen = sane_filter_observed_
                                               ? active_blocks_since_sane_filter_ <= kSaneFilterWindow
                                               : capture_blocks_ <= kInitialSaneFilterWindow;
    if (sane_filter_recently_seen && recent_convergence_during_activity_) {
        active_ = false;
    } else {
        active_ = strong_not_saturated_render_blocks_ > kStrongRenderBlocksForTransparency;
    }
}

void ProbabilisticTransparentMode::reset() {
    active_ = false;
    probability_ = 0.2f;
}

void ProbabilisticTransparentMode::update(int, bool, bool, bool any_coarse_filter_converged, bool,
                                          bool active_render, bool) {
    if (!active_render) return;
    const float p = probability_;
    // The small leak between the two states keeps the prior off exactly 0 or 1, from which no
    // evidence could move it.
    const float prior = 0.999999f * p + 0.000001f * (1.0f - p);
    const float likelihood_transparent = any_coarse_filter_converged ? 0.001f : 0.999f;
    const float likelihood_normal = any_coarse_filter_converged ? 0.01f : 0.99f;
    // Bayes' rule: from 0.2, a block without coarse convergence gives about 0.2015, and one with
    // it about 0.024.
    probability_ = prior * likelihood_transparent /
                   (prior * likelihood_transparent + (1.0f - prior) * likelihood_normal);
    // Between 0.5 and 0.95 the earlier verdict stands, so small swings do not toggle it.
    if (probability_ > 0.95f) {
        active_ = true;
    } else if (probability_ < 0.5f) {
        active_ = false;
    }
}

}  // namespace echowell_aec3::transparent_mode
