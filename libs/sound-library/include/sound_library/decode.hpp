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

#include "sound_library/clip.hpp"
#include "vlmx/error.hpp"

namespace sound_library::decode {

// A clip is refused beyond this length at 48 kHz, so that a huge or endless
// file cannot exhaust memory.
inline constexpr std::uint32_t kMaxClipSeconds = 30 * 60;

// The whole file as a mono 48 kHz clip. Every failure, running out of
// memory included, is an error that names the path; nothing is thrown.
std::expected<Clip, vlmx::Error> load_clip(std::string_view path,
                                           std::uint32_t max_seconds = kMaxClipSeconds);

}  // namespace sound_library::decode
