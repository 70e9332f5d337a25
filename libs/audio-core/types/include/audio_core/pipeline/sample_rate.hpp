// The one sample rate the processing chain runs at. Every stage, the device
// converters around it and the clips it mixes are built for this rate; a
// device or a file at another rate is converted at the edge.
#pragma once
#include <cstdint>

namespace audio_core::pipeline {

inline constexpr std::uint32_t kSampleRate = 48000;

}  // namespace audio_core::pipeline
