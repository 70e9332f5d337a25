// Decoding of background clips: a local audio file, decoded once on the
// caller's thread, mixed down to mono and converted to 48 kHz. Only the
// formats a background clip may come in are probed, and a file can never
// make the decoder open another file or address.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "sound_library/clip.hpp"
#include "vlmx/error.hpp"

namespace sound_library::decode {

// Decoded audio is refused beyond this length, so that a huge or endless
// file cannot exhaust memory.
inline constexpr std::uint32_t kMaxClipSeconds = 30 * 60;

struct MonoAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// The whole file decoded and mixed down to mono at its own rate.
std::expected<MonoAudio, vlmx::Error> decode_mono(std::string_view path);

// decode_mono, then converted to 48 kHz.
std::expected<Clip, vlmx::Error> load_clip(std::string_view path);

}  // namespace sound_library::decode
