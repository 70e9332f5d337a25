/*
 * Converts audio setup events and results to JSON values, and track names to and from text. Unlike
 * code that streams text through a writer, these functions return ordered_json objects, which keep
 * their members in the order assigned and leave turning them into text to the caller. Optional
 * messages pass through text_or_null, so the message key is present even when there is nothing to
 * say.
 */
#include "records/setupaudio_records.hpp"

namespace setupaudio {

namespace {

// An absent message becomes JSON null, while a present but empty one stays an empty string, so the
// two can be told apart.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

std::string_view phase_text(RecordPhase phase) {
    switch (phase) {
        case RecordPhase::Recording:
            return "recording";
        case RecordPhase::Done:
            return "done";
        case RecordPhase::Failed:
            return "failed";
    }
    // A value outside the enum is reported as a failure, so it cannot pass for a finished
    // recording.
    return "failed";
}

// Overloaded on the enum type, so the event converters below pick the right word list from the
// type of their phase field.
std::string_view phase_text(PlaybackPhase phase) {
    switch (phase) {
        case PlaybackPhase::Playing:
            return "playing";
        case PlaybackPhase::Done:
            return "done";
        case PlaybackPhase::Stopped:
            return "stopped";
        case PlaybackPhase::Failed:
            return "failed";
    }
    return "failed";
}

// Any value other than Original gives "cleaned". The same two words are spelled again in
// parse_track, so a change here must be made there as well.
std::string_view track_text(Track track) { return track == Track::Original ? "original" : "cleaned"; }

// The match is exact, so "Original" or an empty text gives nullopt.
std::optional<Track> parse_track(std::string_view text) {
    if (text == "original") return Track::Original;
    if (text == "cleaned") return Track::Cleaned;
    return std::nullopt;
}

nlohmann::ordered_json to_json(const LevelEvent& event) {
    nlohmann::ordered_json out;
    // Stored as a number whatever its value; the library writes one that is not finite as null
    // when the object is dumped.
    out["peakDb"] = event.peak_db;
    out["rmsDb"] = event.rms_db;
    out["speech"] = event.speech;
    return out;
}

nlohmann::ordered_json to_json(const RecordEvent& event) {
    nlohmann::ordered_json out;
    out["phase"] = phase_text(event.phase);
    out["elapsedMs"] = event.elapsed_ms;
    out["totalMs"] = event.total_ms;
    out["message"] = text_or_null(event.message);
    return out;
}

nlohmann::ordered_json to_json(const PlaybackEvent& event) {
    nlohmann::ordered_json out;
    out["track"] = track_text(event.track);
    out["phase"] = phase_text(event.phase);
    out["message"] = text_or_null(event.message);
    return out;
}

nlohmann::ordered_json to_json(const VerifyResult& result) {
    nlohmann::ordered_json out;
    out["peakDb"] = result.peak_db;
    out["rmsDb"] = result.rms_db;
    out["heard"] = result.heard;
    out["durationMs"] = result.duration_ms;
    out["simulated"] = result.simulated;
    return out;
}

}  // namespace setupaudio
