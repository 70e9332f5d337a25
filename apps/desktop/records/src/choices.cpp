/*
 * Maps engine, audio, track and room enums to the fixed words used in JSON, and reads a track
 * choice back from its word. The switches have no default, so a compiler can warn about an
 * unhandled enumerator; the return after each switch covers a value outside the enum.
 */
#include "records/choices.hpp"

namespace api {

std::string_view to_text(EngineState state) {
    switch (state) {
        case EngineState::Stopped:
            return "stopped";
        case EngineState::Starting:
            return "starting";
        case EngineState::Running:
            return "running";
        case EngineState::Failed:
            return "failed";
    }
    return "stopped";
}

std::string_view to_text(AudioStatus status) {
    switch (status) {
        case AudioStatus::Starting:
            return "starting";
        case AudioStatus::Busy:
            return "busy";
        case AudioStatus::Ready:
            return "ready";
    }
    return "starting";
}

std::string_view to_text(Tracks tracks) {
    switch (tracks) {
        case Tracks::Original:
            return "original";
        case Tracks::Processed:
            return "processed";
        case Tracks::Both:
            return "both";
    }
    return "both";
}

std::string_view to_text(RoomMode mode) {
    // Any value other than SpeakerTiles comes out as "singleAudio", so a further mode would need
    // its own case.
    return mode == RoomMode::SpeakerTiles ? "speakerTiles" : "singleAudio";
}

std::string_view to_text(RoomRole role) {
    switch (role) {
        case RoomRole::None:
            return "none";
        case RoomRole::Host:
            return "host";
        case RoomRole::Member:
            return "member";
    }
    return "none";
}

std::optional<Tracks> parse_tracks(std::string_view text) {
    // Comparing with to_text keeps both directions in step, but a new enumerator parses only once
    // it is added to this list. The match is exact: "both" parses, "Both" gives nullopt.
    for (const auto tracks : {Tracks::Original, Tracks::Processed, Tracks::Both}) {
        if (text == to_text(tracks)) return tracks;
    }
    return std::nullopt;
}

}  // namespace api
