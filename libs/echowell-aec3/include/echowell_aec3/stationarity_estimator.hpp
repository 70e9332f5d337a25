// Tracks the render signal's noise floor per band and flags the bands where
// the render is stationary noise, so that they do not count as audible echo.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "echowell_aec3/aec3_common.hpp"
#include "echowell_aec3/render_buffer.hpp"

namespace echowell_aec3::stationarity_estimator {

class StationarityEstimator {
public:
    // Learns the noise floor from the render spectra of one ring entry.
    void update_noise_estimator(std::span<const PowerSpectrum> spectra);
    // Flags bands from a window of 13 spectra around `current_index`.
    void update_stationarity_flags(const render_buffer::SpectrumBuffer& spectra,
                                   const PowerSpectrum& average_reverb, std::size_t current_index,
                                   std::size_t look_ahead);

    bool is_band_stationary(std::size_t band) const { return stationarity_[band] && hangovers_[band] == 0; }
    bool is_block_stationary() const;
    const PowerSpectrum& noise() const { return noise_; }

private:
    PowerSpectrum noise_{};
    std::uint64_t noise_blocks_ = 0;
    std::array<bool, kFftLengthBy2Plus1> stationarity_{};
    std::array<int, kFftLengthBy2Plus1> hangovers_{};
};

}  // namespace echowell_aec3::stationarity_estimator
