/*
 * Converts between float samples and 16-bit PCM at a scale of 32768.
 */
#include "room/pcm16.hpp"

#include <algorithm>
#include <cmath>

namespace room::pcm16 {

std::int16_t from_float(float x) {
    if (std::isnan(x)) return 0;  // a broken sample travels as silence
    const double v = std::round(static_cast<double>(x) * 32768.0);
    // An input of 1.0 scales to 32768, one past the int16 maximum, and clamps to 32767; -1.0 maps
    // exactly to -32768.
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

void encode(std::span<const float> samples, wire::Pcm& out) {
    const std::size_t n = std::min(samples.size(), wire::kMaxSamples);
    for (std::size_t i = 0; i < n; ++i) out.samples[i] = from_float(samples[i]);
    out.count = static_cast<std::uint16_t>(n);
}

bool decode(const wire::Pcm& pcm, std::span<float> frame) {
    const std::size_t n = std::min<std::size_t>(frame.size(), pcm.count);
    for (std::size_t i = 0; i < n; ++i) frame[i] = static_cast<float>(pcm.samples[i]) / 32768.0f;
    // False means the packet was short and the tail of frame kept its old content.
    return pcm.count >= frame.size();
}

}  // namespace room::pcm16
