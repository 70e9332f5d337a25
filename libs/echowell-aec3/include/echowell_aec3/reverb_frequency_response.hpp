// The spectral shape of the reverberation tail, from the refined filter's
// per-partition power response.
#pragma once
#include <optional>
#include <vector>

#include "echowell_aec3/aec3_common.hpp"

namespace echowell_aec3::reverb_frequency_response {

class ReverbFrequencyResponse {
public:
    explicit ReverbFrequencyResponse(bool conservative_tail) : conservative_tail_(conservative_tail) {}

    void update(const std::vector<PowerSpectrum>& frequency_response, int filter_delay_blocks,
                const std::optional<float>& linear_filter_quality, bool stationary_block);

    const PowerSpectrum& frequency_response() const { return tail_response_; }

private:
    bool conservative_tail_;
    float average_decay_ = 0.0f;
    PowerSpectrum tail_response_{};
};

}  // namespace echowell_aec3::reverb_frequency_response
