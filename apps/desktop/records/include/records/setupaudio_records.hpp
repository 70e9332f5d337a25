// The records the setup guide's audio service sends to the page: level
// readings, recording progress, playback progress and the virtual-microphone
// check's answer, each with its JSON text (keys in the order the page reads).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace setupaudio {

// The payload of "setup-level".
struct LevelEvent {
    double peak_db = -120.0;
    double rms_db = -120.0;
    bool speech = false;
    friend bool operator==(const LevelEvent&, const LevelEvent&) = default;
};

enum class RecordPhase : std::uint8_t { Recording = 0, Done = 1, Failed = 2 };

// The payload of "setup-record".
struct RecordEvent {
    RecordPhase phase = RecordPhase::Recording;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t total_ms = 0;
    std::optional<std::string> message;
    friend bool operator==(const RecordEvent&, const RecordEvent&) = default;
};

// The raw take ("original") and the processed one ("cleaned").
enum class Track : std::uint8_t { Original = 0, Cleaned = 1 };

enum class PlaybackPhase : std::uint8_t { Playing = 0, Done = 1, Stopped = 2, Failed = 3 };

// The payload of "setup-playback".
struct PlaybackEvent {
    Track track = Track::Original;
    PlaybackPhase phase = PlaybackPhase::Playing;
    std::optional<std::string> message;
    friend bool operator==(const PlaybackEvent&, const PlaybackEvent&) = default;
};

// The answer of the virtual-microphone check: levels only.
struct VerifyResult {
    double peak_db = -120.0;
    double rms_db = -120.0;
    bool heard = false;
    std::uint64_t duration_ms = 0;
    bool simulated = false;
    friend bool operator==(const VerifyResult&, const VerifyResult&) = default;
};

std::string_view phase_text(RecordPhase phase);
std::string_view phase_text(PlaybackPhase phase);
std::string_view track_text(Track track);
// "original" or "cleaned", exactly; anything else is none.
std::optional<Track> parse_track(std::string_view text);

nlohmann::ordered_json to_json(const LevelEvent& event);
nlohmann::ordered_json to_json(const RecordEvent& event);
nlohmann::ordered_json to_json(const PlaybackEvent& event);
nlohmann::ordered_json to_json(const VerifyResult& result);

}  // namespace setupaudio
