// The engine's side of recordings: what a caller asks to record, the
// recorder's tap that the processing thread pushes each hop into, and what
// a finished recording reports.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audio_recorder/recorder.hpp"

namespace audio_engine::recording {

using RecordRequest = audio_recorder::RecordRequest;
using RecordTap = audio_recorder::RecordTap;

// `samples` is the longer track's sample count at 48 kHz.
struct RecordingSummary {
    std::optional<std::filesystem::path> original;
    std::optional<std::filesystem::path> processed;
    std::uint64_t samples = 0;
    std::uint64_t dropped = 0;
    std::optional<std::string> error;
};

// Two seconds of each track at 48 kHz between the processing thread and the writer.
inline constexpr std::size_t kRingSamples = 96000;

}  // namespace audio_engine::recording
