// What changed on the echo path since the previous capture block.
#pragma once
#include <cstdint>

namespace echowell_aec3::echo_path_change {

struct EchoPathChange {
    enum class DelayAdjustment : std::uint8_t { None = 0, BufferFlush = 1, NewDetectedDelay = 2 };
    bool gain_change = false;
    bool clock_drift = false;
    DelayAdjustment delay_change = DelayAdjustment::None;
    // With a new detected delay that replaced a known one: new − old, in
    // blocks (positive when the echo now lies further back in the render).
    int delay_shift_blocks = 0;
};

}  // namespace echowell_aec3::echo_path_change
