// A delay estimate and how far it can be trusted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace echowell_aec3::echo_path_delay {

enum class DelayEstimateQuality : std::uint8_t { Coarse = 0, Refined = 1 };

struct EchoPathDelay {
    std::size_t delay = 0;
    DelayEstimateQuality quality = DelayEstimateQuality::Coarse;
    bool operator==(const EchoPathDelay&) const = default;
};

}  // namespace echowell_aec3::echo_path_delay
