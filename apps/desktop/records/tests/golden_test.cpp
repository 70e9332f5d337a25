// The golden texts of the records the page reads: each record, filled so that
// every key has a value of its kind, against its file in web/tests/golden.
#include <gtest/gtest.h>

#include <string>

#include "records/app_state.hpp"
#include "records/devices.hpp"
#include "records/prefs_json.hpp"
#include "records/rooms.hpp"
#include "records/session_summary.hpp"
#include "records/setupaudio_records.hpp"
#include "records/warnings.hpp"
#include "records_testing/golden.hpp"

namespace {

using records_testing::expect_golden;

// {"a":…,"b":…} from texts already written.
std::string object_of(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string out = "{";
    for (const auto& [key, text] : members) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        out += text;
    }
    return out + "}";
}

TEST(Golden, ApplicationState) {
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
    s.simulated = true;
    s.output_issue = api::OutputIssue{"Speakers", true};
    s.audio = api::AudioStatus::Busy;
    s.settings_not_saved = "No space left on device";
    expect_golden("app-state", s.to_json());
}

TEST(Golden, SessionSummary) {
    api::SessionSummary s;
    s.duration_sec = 12.5;
    s.frames = 1250;
    s.frame_p50_ms = 0.42;
    s.frame_p99_ms = 1.0;
    s.underruns = 1;
    s.overruns = 2;
    s.stalls = 3;
    s.failure = "Audio stopped: boom";
    s.recording = api::RecordingSummary{{"/r/x-processed.wav"}, 2.25, 0, std::nullopt};
    expect_golden("session-summary", s.to_json());
}

TEST(Golden, Rooms) {
    expect_golden(
        "found-room",
        api::FoundRoom{"Studio", "192.168.1.20:47600", api::RoomMode::SpeakerTiles, 3, 0x1a2b}.to_json());
    api::RoomStatus room;
    room.role = api::RoomRole::Member;
    room.members.push_back(api::RoomMember{7, "Ann", true, false, true, -30.5, -70.0, true, false,
                                           std::nullopt, 12.0, 0.0, 1.5, false});
    expect_golden("room-status", room.to_json());
}

TEST(Golden, DevicesAndWarningEvents) {
    api::Devices devices;
    devices.inputs.push_back({"pulseaudio:mic", "Mic \"A\"", true, 48000, 2});
    devices.outputs.push_back({"pulseaudio:out", "Out", false, std::nullopt, std::nullopt});
    expect_golden("devices", devices.to_json());
    expect_golden("events", object_of({
                                {"micLevel", api::MicLevelEvent{api::MicLevel::Quiet}.to_json()},
                                {"callApp", api::CallAppEvent{api::CallAppProblem::WrongOutput}.to_json()},
                            }));
}

TEST(Golden, Preferences) {
    prefs::AppPrefsState state;
    state.open_at_login = true;
    state.open_at_login_supported = true;
    state.start_hidden = false;
    state.note = "Automatic start failed: no microphone";
    expect_golden("app-prefs-state", prefs::to_json(state).dump());
}

TEST(Golden, SetupGuideEvents) {
    using namespace setupaudio;
    expect_golden(
        "setup-events",
        object_of({
            {"level", to_json(LevelEvent{-12.5, -20.25, true}).dump()},
            {"record", to_json(RecordEvent{RecordPhase::Failed, 1500, 5000, "The take failed."}).dump()},
            {"playback", to_json(PlaybackEvent{Track::Cleaned, PlaybackPhase::Done, std::nullopt}).dump()},
            {"verify", to_json(VerifyResult{-18.0, -30.5, true, 3000, false}).dump()},
        }));
}

}  // namespace
