// The golden texts of the records the page reads: each record, filled so that
// every key has a value of its kind, against its file in web/tests/golden.
#include <gtest/gtest.h>

#include <string>

#include "records/prefs_json.hpp"
#include "records/setupaudio_records.hpp"
#include "records/warnings.hpp"
#include "records_testing/golden.hpp"
#include "sample_records.hpp"

namespace {

using records_testing::expect_golden;

// {"a":…,"b":…} from texts already written.
std::string object_of(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string out = "{";
    for (const auto& [key, text] : members) {
        // The opening brace alone has length 1, so the first member gets no comma and each later
        // one does.
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":";
        // The text goes in as it stands, so it must already be valid JSON; keys are not escaped
        // either and must be free of quotes and backslashes.
        out += text;
    }
    return out + "}";
}

TEST(Golden, ApplicationState) { expect_golden("app-state", sample::app_state().to_json()); }

TEST(Golden, SessionSummary) { expect_golden("session-summary", sample::session_summary().to_json()); }

TEST(Golden, Rooms) {
    // A failed assertion inside expect_golden leaves only that function, so by default the second
    // record is still compared when the first one fails.
    expect_golden("found-room", sample::found_room().to_json());
    expect_golden("room-status", sample::room_status().to_json());
}

TEST(Golden, DevicesAndWarningEvents) {
    expect_golden("devices", sample::devices().to_json());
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
    // The preferences' to_json gives a JSON value rather than text, hence the dump() before the
    // comparison.
    expect_golden("app-prefs-state", prefs::to_json(state).dump());
}

TEST(Golden, SetupGuideEvents) {
    using namespace setupaudio;
    // Four events share one golden file in the order listed here, so moving an entry changes the
    // stored text. The playback event leaves its last field empty to show how an absent value is
    // written.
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
