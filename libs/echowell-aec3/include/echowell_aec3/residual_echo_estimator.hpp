// Estimates per bin the echo left in the signal the suppressor works on: the
// linear echo estimate over the ERLE while the linear filter can be trusted,
// otherwise the strongest recent render power times an echo path gain; a
// reverberation tail is added in both cases.
#pragma once
#include <array>
#include <span>

#include "echowell_aec3/aec_state.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::residual_echo_estimator {

class ResidualEchoEstimator {
public:
    ResidualEchoEstimator(const config::EchoCanceller3Config& config, std::size_t render_channels);

    void estimate(const aec_state::AecState& state, const render_buffer::RenderBuffer& render,
                  std::span<const PowerSpectrum> s2_linear, std::span<const PowerSpectrum> y2,
                  bool dominant_nearend, std::span<PowerSpectrum> r2, std::span<PowerSpectrum> r2_unbounded);

    const PowerSpectrum& render_noise_floor() const { return noise_floor_; }

private:
    enum class ReverbType { Linear, NonLinear };
    void update_render_noise_floor(const render_buffer::RenderBuffer& render);
    void update_reverb(ReverbType type, const aec_state::AecState& state,
                       const render_buffer::RenderBuffer& render, bool dominant_nearend);
    void echo_generating_power(const render_buffer::RenderBuffer& render, int delay, PowerSpectrum& x2) const;
    static void sum_spectra(const std::vector<PowerSpectrum>& spectra, PowerSpectrum& out);

    config::EchoCanceller3Config config_;
    std::size_t render_channels_;
    float early_reflections_transparent_gain_ = 0.01f;
    float late_reflections_transparent_gain_ = 0.01f;
    float early_reflections_general_gain_;
    float late_reflections_general_gain_;
    PowerSpectrum noise_floor_;
    std::array<int, kFftLengthBy2Plus1> noise_floor_counters_;
    PowerSpectrum reverb_power_{};
};

}  // namespace echowell_aec3::residual_echo_estimator
