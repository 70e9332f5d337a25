// ERLE per bin from capture and error power accumulated over 6 blocks, with
// an onset-compensated variant that decays where the render has gone quiet.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/config.hpp"

namespace echowell_aec3::subband_erle_estimator {

class SubbandErleEstimator {
public:
    SubbandErleEstimator(const config::EchoCanceller3Config& config, std::size_t capture_channels);

    void reset();
    void update(const PowerSpectrum& x2, std::span<const PowerSpectrum> y2, std::span<const PowerSpectrum> e2,
                std::span<const bool> converged);

    // The three getters return references to live state, one spectrum per capture channel; a later
    // update can change what a held reference shows.
    const std::vector<PowerSpectrum>& erle() const { return erle_; }
    const std::vector<PowerSpectrum>& erle_onset_compensated() const { return erle_onset_compensated_; }
    const std::vector<PowerSpectrum>& erle_unbounded() const { return erle_unbounded_; }

private:
    // One block counter serves all 65 bins, so the bins of a channel start and finish an
    // accumulation period together. The sums and low_render flags belong to the same period and
    // have to be cleared with the counter.
    struct AccumulatedSpectra {
        PowerSpectrum y2{};
        PowerSpectrum e2{};
        std::array<bool, kFftLengthBy2Plus1> low_render{};
        int blocks = 0;
    };

    bool use_onset_detection_;
    float min_erle_;
    // The upper limit is set per bin while the lower limit is one number for all bins. It has no
    // initialiser, so the constructor must fill it before use.
    PowerSpectrum max_erle_;
    std::vector<AccumulatedSpectra> accumulated_;
    std::vector<PowerSpectrum> erle_;
    std::vector<PowerSpectrum> erle_onset_compensated_;
    std::vector<PowerSpectrum> erle_unbounded_;
    std::vector<PowerSpectrum> erle_during_onsets_;
    std::vector<std::array<bool, kFftLengthBy2Plus1>> coming_onset_;
    std::vector<std::array<std::int32_t, kFftLengthBy2Plus1>> hold_counters_;
};

}  // namespace echowell_aec3::subband_erle_estimator
