// Decides whether the echo path carries no echo at all (a headset, say); the
// linear estimate is then not used and the echo path gain drops.
#pragma once
#include <cstdint>
#include <memory>

#include "echowell_aec3/config.hpp"

namespace echowell_aec3::transparent_mode {

// create() can return a null pointer, which stands for having no classifier, so an owner has to
// test it before calling through it.
class TransparentMode {
public:
    // Needed because create() hands out a base pointer: deleting a derived classifier through it
    // would otherwise be undefined.
    virtual ~TransparentMode() = default;

    // None when `erl_bounded`; the probabilistic or the counting classifier otherwise.
    static std::unique_ptr<TransparentMode> create(const config::EchoCanceller3Config& config);

    virtual void reset() = 0;
    // The flags are already combined over the capture channels by "any" or "all", so a classifier
    // keeps one state for the whole canceller and not one per channel.
    virtual void update(int filter_delay_blocks, bool any_filter_consistent, bool any_filter_converged,
                        bool any_coarse_filter_converged, bool all_filters_diverged, bool active_render,
                        bool saturated_capture) = 0;
    virtual bool active() const = 0;
};

class CountingTransparentMode final : public TransparentMode {
public:
    explicit CountingTransparentMode(const config::EchoCanceller3Config& config);
    void reset() override;
    void update(int filter_delay_blocks, bool any_filter_consistent, bool any_filter_converged,
                bool any_coarse_filter_converged, bool all_filters_diverged, bool active_render,
                bool saturated_capture) override;
    bool active() const override { return active_; }

private:
    std::uint64_t capture_blocks_ = 0;
    std::uint64_t strong_not_saturated_render_blocks_ = 0;
    // Starts at 10000 and not at zero, so a new classifier looks as if a sane filter was last seen
    // long ago, not just now.
    std::uint64_t active_blocks_since_sane_filter_ = 10000;
    bool sane_filter_observed_ = false;
    // Likewise starts as a long run without convergence, whereas the run counted during activity
    // below starts empty.
    std::uint64_t non_converged_sequence_size_ = 10000;
    std::uint64_t active_non_converged_sequence_size_ = 0;
    std::uint64_t diverged_sequence_size_ = 0;
    std::uint64_t num_converged_blocks_ = 0;
    bool recent_convergence_during_activity_ = false;
    bool finite_erl_recently_detected_ = false;
    bool active_ = false;
    // The one field here without an initialiser; the constructor has to set it from the
    // configuration.
    bool linear_stable_echo_path_;
};

class ProbabilisticTransparentMode final : public TransparentMode {
public:
    void reset() override;
    void update(int filter_delay_blocks, bool any_filter_consistent, bool any_filter_converged,
                bool any_coarse_filter_converged, bool all_filters_diverged, bool active_render,
                bool saturated_capture) override;
    bool active() const override { return active_; }
    float probability() const { return probability_; }

private:
    // Starts at 0.2 with the mode inactive, so the first blocks are handled as an ordinary echo
    // path.
    float probability_ = 0.2f;
    // Stored apart from the probability, so active() repeats the last decision and does not
    // compare the probability itself.
    bool active_ = false;
};

}  // namespace echowell_aec3::transparent_mode
