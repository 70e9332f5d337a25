// The coarse filter's step: a fixed step size divided by the render power.
#pragma once
#include <cstdint>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/render_signal_analyzer.hpp"

namespace echowell_aec3::coarse_filter_update_gain {

class CoarseFilterUpdateGain {
public:
    CoarseFilterUpdateGain(const config::CoarseFilterSettings& settings, std::size_t ramp_blocks);

    // The result goes to `gain`, the only argument the call can change. The method is not const,
    // so it may also move the object's own counters and ramp on.
    void compute(const PowerSpectrum& render_power,
                 const render_signal_analyzer::RenderSignalAnalyzer& analyzer, const FftData& error,
                 std::size_t size_partitions, bool saturated_capture, FftData& gain);

    void apply_settings_now(const config::CoarseFilterSettings& settings);
    void apply_settings_ramped(const config::CoarseFilterSettings& settings);
    void reset_for_echo_path_change();

    // Returns a reference to the live member, so a caller that needs the values of one moment must
    // copy them.
    const config::CoarseFilterSettings& settings() const { return current_; }

private:
    // This is the copy settings() reports; neither `target_` nor `old_` can be read from outside.
    config::CoarseFilterSettings current_;
    config::CoarseFilterSettings target_;
    config::CoarseFilterSettings old_;
    std::uint64_t poor_excitation_counter_ = 0;
    std::uint64_t call_counter_ = 0;
    std::int32_t ramp_blocks_;
    float one_by_ramp_blocks_;
    std::int32_t ramp_remaining_ = 0;
};

}  // namespace echowell_aec3::coarse_filter_update_gain
