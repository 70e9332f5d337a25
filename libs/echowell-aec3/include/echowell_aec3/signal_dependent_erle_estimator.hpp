// Corrects the per-bin ERLE by how much of the echo estimate comes from early
// or late sections of the filter. Built only when the configuration asks for
// more than one filter section.
#pragma once
#include <array>
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::signal_dependent_erle_estimator {

inline constexpr std::size_t kSubbands = 6;

class SignalDependentErleEstimator {
public:
    SignalDependentErleEstimator(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    void reset();
    void update(const render_buffer::RenderBuffer& render,
                const std::vector<std::vector<PowerSpectrum>>& filter_frequency_responses,
                const PowerSpectrum& x2, std::span<const PowerSpectrum> y2, std::span<const PowerSpectrum> e2,
                const std::vector<PowerSpectrum>& average_erle,
                const std::vector<PowerSpectrum>& average_erle_onset_compensated,
                std::span<const bool> converged);

    const std::vector<PowerSpectrum>& erle() const { return erle_; }
    const std::vector<PowerSpectrum>& erle_onset_compensated() const { return erle_onset_compensated_; }

    // Section boundaries in blocks, from the headroom to the filter length.
    const std::vector<std::size_t>& section_boundaries() const { return boundaries_; }

private:
    using PerSubband = std::array<float, kSubbands>;
    struct Channel {
        std::vector<PerSubband> estimates;           // section count x sub-band
        std::vector<PerSubband> correction_factors;  // section count x sub-band
        PerSubband reference{};
        std::array<int, kSubbands> updates{};
        std::array<std::size_t, kFftLengthBy2Plus1> active_sections{};
    };

    void compute_active_sections(const render_buffer::RenderBuffer& render,
                                 const std::vector<PowerSpectrum>& h2, Channel& channel);

    std::size_t sections_;
    float min_erle_;
    PerSubband max_erle_{};
    std::array<std::size_t, kFftLengthBy2Plus1> band_of_bin_{};
    std::vector<std::size_t> boundaries_;
    bool use_onset_detection_;
    std::vector<Channel> channels_;
    std::vector<PowerSpectrum> erle_;
    std::vector<PowerSpectrum> erle_onset_compensated_;
    std::vector<PowerSpectrum> section_echo_;  // scratch, one per section
};

}  // namespace echowell_aec3::signal_dependent_erle_estimator
