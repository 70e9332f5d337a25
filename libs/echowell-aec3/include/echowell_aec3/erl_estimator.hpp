// Echo return loss per bin and over the band, by minimum tracking with a
// hold: a lower ratio is followed at once, a higher one only after the hold.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"

namespace echowell_aec3::erl_estimator {

class ErlEstimator {
public:
    explicit ErlEstimator(std::size_t startup_blocks = 500);

    void reset() { blocks_since_reset_ = 0; }
    void update(std::span<const bool> converged_filters, std::span<const PowerSpectrum> render_spectra,
                std::span<const PowerSpectrum> capture_spectra);

    const PowerSpectrum& erl() const { return erl_; }
    float erl_time_domain() const { return erl_time_domain_; }

private:
    std::size_t startup_blocks_;
    std::size_t blocks_since_reset_ = 0;
    PowerSpectrum erl_;
    std::array<std::int32_t, 63> hold_counters_{};
    float erl_time_domain_ = 1000.0f;
    std::int32_t hold_counter_time_domain_ = 0;
};

}  // namespace echowell_aec3::erl_estimator
