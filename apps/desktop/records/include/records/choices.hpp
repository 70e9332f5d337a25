// The small choices that several records share, each one byte in memory and
// one fixed text in JSON.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace api {

enum class EngineState : std::uint8_t { Stopped = 0, Starting = 1, Running = 2, Failed = 3 };
// Readiness of the audio devices; moves forward only.
enum class AudioStatus : std::uint8_t { Starting = 0, Busy = 1, Ready = 2 };
enum class Tracks : std::uint8_t { Original = 0, Processed = 1, Both = 2 };
enum class RoomMode : std::uint8_t { SingleAudio = 0, SpeakerTiles = 1 };
enum class RoomRole : std::uint8_t { None = 0, Host = 1, Member = 2 };

std::string_view to_text(EngineState state);
std::string_view to_text(AudioStatus status);
std::string_view to_text(Tracks tracks);
std::string_view to_text(RoomMode mode);
std::string_view to_text(RoomRole role);

// Exactly one of the three texts, case-sensitive.
std::optional<Tracks> parse_tracks(std::string_view text);

}  // namespace api
