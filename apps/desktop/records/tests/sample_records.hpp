// Records with every key filled with a value of its kind, as both the JSON
// tests and the golden texts use them.
#pragma once
#include "records/app_state.hpp"
#include "records/devices.hpp"
#include "records/rooms.hpp"
#include "records/session_summary.hpp"

namespace sample {

inline api::AppState app_state() {
    api::AppState s;
    s.engine = api::EngineState::Failed;
    s.failure = "Could not start the audio engine: x";
    s.settings_json = R"({"version":1})";
    s.restart_required = true;
    s.master_muted = true;
    s.presets = {"Calls", "Music"};
    s.recording =
        api::RecordingState{1700000000123, api::Tracks::Both, {"/r/a-original.wav", "/r/a-processed.wav"}};
    s.recordings_dir = "/home/a/Music/Vellumix/Recordings";
    s.config_dir = "/home/a/.config/Vellumix";
    s.web_storage_dirs = {"/home/a/.cache/vellumix", "/home/a/.local/share/vellumix"};
    s.simulated = true;
    s.output_issue = api::OutputIssue{"Speakers", true};
    s.audio = api::AudioStatus::Busy;
    s.settings_not_saved = "No space left on device";
    return s;
}

// Without a failure or a recording: session_summary() adds them.
inline api::SessionSummary bare_session_summary() {
    api::SessionSummary s;
    s.duration_sec = 12.5;
    s.frames = 1250;
    s.frame_p50_ms = 0.42;
    s.frame_p99_ms = 1.0;
    s.underruns = 1;
    s.overruns = 2;
    s.stalls = 3;
    return s;
}

inline api::SessionSummary session_summary() {
    auto s = bare_session_summary();
    s.failure = "Audio stopped: boom";
    s.recording = api::RecordingSummary{{"/r/x-processed.wav"}, 2.25, 0, std::nullopt};
    return s;
}

inline api::FoundRoom found_room() {
    return api::FoundRoom{"Studio", "192.168.1.20:47600", api::RoomMode::SpeakerTiles, 3, 0x1a2b};
}

// A member's view with one member and nothing else known.
inline api::RoomStatus room_status() {
    api::RoomStatus room;
    room.role = api::RoomRole::Member;
    room.members.push_back(api::RoomMember{7, "Ann", true, false, true, -30.5, -70.0, true, false,
                                           std::nullopt, 12.0, 0.0, 1.5, false});
    return room;
}

inline api::Devices devices() {
    api::Devices devices;
    devices.inputs.push_back({"pulseaudio:mic", "Mic \"A\"", true, 48000, 2});
    devices.outputs.push_back({"pulseaudio:out", "Out", false, std::nullopt, std::nullopt});
    return devices;
}

}  // namespace sample
