// The room's 16-bit sample conversion: sample / 32768 on receipt; round half
// away from zero of x × 32768, saturated, on sending.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "room/wire.hpp"

namespace room::pcm16 {

std::int16_t from_float(float x);

// The first min(length, 480) samples into `out`.
void encode(std::span<const float> samples, wire::Pcm& out);

// Converts the first min(frame.size(), count) samples into `frame`; true when
// the message carried at least a whole frame (only then is the frame used).
bool decode(const wire::Pcm& pcm, std::span<float> frame);

}  // namespace room::pcm16
