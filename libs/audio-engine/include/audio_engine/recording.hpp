// The engine's side of recordings: what a caller asks to record, the tap the
// processing thread pushes each hop into, and what a finished recording
// reports. The recorder that writes the files is not part of this build, so
// starting a recording answers with the recorder error below.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace audio_engine::recording {

struct RecordRequest {
    std::optional<std::filesystem::path> original;
    std::optional<std::filesystem::path> processed;
};

struct RecordingSummary {
    std::optional<std::filesystem::path> original;
    std::optional<std::filesystem::path> processed;
    std::uint64_t samples = 0;
    std::uint64_t dropped = 0;
    std::optional<std::string> error;
};

// The real-time end of a recording, owned by the processing thread while it
// records. push() must not block, lock or allocate.
class RecordTap {
public:
    virtual ~RecordTap() = default;
    virtual void push(std::span<const float> original, std::span<const float> processed) = 0;
    virtual std::uint64_t dropped() const = 0;
};

inline constexpr std::string_view kNoRecorder = "recording is not available in this build";

}  // namespace audio_engine::recording
