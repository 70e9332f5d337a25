// Decoding of background clips: a local audio file, decoded once on the
// caller's thread, mixed down to mono and converted to 48 kHz as it is
// decoded, so that memory follows the 48 kHz clip whatever the file's rate. Only the
// formats a background clip may come in are probed, and a file can never
// make the decoder open another file or address.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "audio_core/pipeline/sample_rate.hpp"
#include "sound_library/clip.hpp"
#include "vlmx/error.hpp"

namespace sound_library::decode {

// A clip is refused beyond this length at 48 kHz, so that a huge or endless
// file cannot exhaust memory.
inline constexpr std::uint32_t kMaxClipSeconds = 30 * 60;
// Every clip alive in the process together (all background layers, and a
// clip being decoded while the one it replaces still plays): 30 minutes at
// 48 kHz, 330 MiB of samples.
inline constexpr std::uint64_t kMaxTotalClipSamples =
    std::uint64_t{audio_core::pipeline::kSampleRate} * 30 * 60;

// Samples of every clip alive now, clips being decoded included.
std::uint64_t held_clip_samples();

// The whole file as a mono 48 kHz clip. Only a regular file is read; a FIFO
// or device is refused at once. Every failure, running out of memory or the
// bound of all clips included, is an error that names the path once;
// nothing is thrown.
std::expected<Clip, vlmx::Error> load_clip(std::string_view path, std::uint32_t max_seconds = kMaxClipSeconds,
                                           std::uint64_t max_total_samples = kMaxTotalClipSamples);

}  // namespace sound_library::decode
