// Commands over a real controller on the simulated devices, without a
// governor (as in the self-test mode).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dispatcher_fixture.hpp"

using commands::Answer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Adds a preferences store, a recording runner and the self-test flag to the base fixture's state.
// Tests take their dispatcher after SetUp, because it is built from `state` as it stands then.
class ControllerCommands : public commands_testing::DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the setup would go on with no controller in `state`.
        if (HasFatalFailure()) return;
        state.prefs = std::make_shared<prefs::AppPrefsStore>(dir.path() / "app-prefs.json", login);
        state.selftest = true;
        state.runner = std::make_shared<commands_testing::RecordingRunner>();
    }

    // Shared with the preferences store, so a test can make the login item fail after the store
    // has been built.
    std::shared_ptr<commands_testing::FakeLoginItems> login =
        std::make_shared<commands_testing::FakeLoginItems>();
};

// The missing governor is noticed before the arguments are read: an unknown mode, an absent key
// and a number for a text get the same answer. Reading the state is no error and answers null.
TEST_F(ControllerCommands, WithoutAGovernorProcessingModesAreUnavailableWhateverTheArguments) {
    auto d = dispatcher();
    const std::string none = "Processing modes are not available in this run.";
    EXPECT_EQ(d.call("get_processing_state", json::object()), Answer("null"));
    EXPECT_EQ(d.call("set_processing_mode", {{"mode", "sideways"}}), std::unexpected(none));
    EXPECT_EQ(d.call("set_processing_enabled", json::object()), std::unexpected(none));
    EXPECT_EQ(d.call("set_quality", {{"quality", "max"}}), std::unexpected(none));
    EXPECT_EQ(d.call("set_shortcut", {{"shortcut", 1}}), std::unexpected(none));
}

// Covers an absent key, a wrong type and an unknown variant. The text "true" is not converted to a
// boolean, and "Both" fails because variants are matched with their case.
TEST_F(ControllerCommands, ArgumentsAreCheckedBeforeAnyWork) {
    auto d = dispatcher();
    EXPECT_EQ(d.call("save_preset", json::object()),
              std::unexpected("command save_preset missing required key name"));
    EXPECT_EQ(
        d.call("set_master_muted", {{"muted", "true"}}),
        std::unexpected(
            "invalid args `muted` for command `set_master_muted`: invalid type: string, expected a boolean"));
    EXPECT_EQ(d.call("start_recording", {{"tracks", "Both"}}),
              std::unexpected(
                  "invalid args `tracks` for command `start_recording`: unknown variant `Both`, expected one "
                  "of `original`, `processed`, `both`"));
    // The refused save_preset must not even have created the folder for presets.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "presets"));
}

TEST_F(ControllerCommands, MutingPublishesTheState) {
    auto d = dispatcher();
    // Compared with a count taken here rather than with a fixed number, since states published
    // while the controller started are counted too.
    const auto before = sink->app_states.load();
    const auto answer = d.call("set_master_muted", {{"muted", true}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::parse(*answer)["masterMuted"], true);
    EXPECT_GT(sink->app_states.load(), before);
}

// Compares the whole application state as text before and after, so a partly applied change to any
// field in it would show up.
TEST_F(ControllerCommands, BadSettingsChangeNothing) {
    auto d = dispatcher();
    const auto before = d.call("get_app_state", json::object());
    const auto answer = d.call("update_settings", {{"settings", 12}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Invalid settings: ")) << answer.error();
    EXPECT_EQ(d.call("get_app_state", json::object()), before);
}

TEST_F(ControllerCommands, PatchingPrefsEmitsOnlyOnSuccess) {
    auto d = dispatcher();
    // An empty patch is a valid one: it succeeds, writes the preferences file and emits an event
    // whose payload is the very text of the answer.
    const auto empty = d.call("set_app_prefs", {{"patch", json::object()}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "app-prefs.json"));
    EXPECT_EQ(app->taken_events(), std::vector<std::string>{"app-prefs " + *empty});

    const auto hidden = json::parse(*empty)["startHidden"];
    // Null in a patch means "leave as it is", so startHidden keeps its value, while false is a
    // real value and is stored.
    const auto unchanged =
        d.call("set_app_prefs", {{"patch", {{"startHidden", nullptr}, {"autoStartEngine", false}}}});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(json::parse(*unchanged)["startHidden"], hidden);
    EXPECT_EQ(json::parse(*unchanged)["autoStartEngine"], false);
    EXPECT_EQ(d.call("get_app_prefs", json::object()), unchanged);

    // The login item refuses, and autoStartEngine in the same patch must not be kept either: a
    // patch is applied whole or not at all.
    login->set_error = "no autostart folder";
    const auto refused =
        d.call("set_app_prefs", {{"patch", {{"openAtLogin", true}, {"autoStartEngine", true}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not turn on open at login: no autostart folder");
    // The list is not cleared by reading it, so two means the events of the two successful patches
    // and none for the refused one.
    EXPECT_EQ(app->taken_events().size(), 2u);
    EXPECT_EQ(d.call("get_app_prefs", json::object()), unchanged);
    EXPECT_EQ(d.call("set_app_prefs", json::object()),
              std::unexpected("command set_app_prefs missing required key patch"));
}

TEST_F(ControllerCommands, DeletingAllDataKeepsRecordingsWhenAskedAndResetsThePrefs) {
    auto d = dispatcher();
    EXPECT_EQ(d.call("list_recordings", json::object()), Answer("[]"));
    // startHidden is set to false first, so that reading true after the deletion proves a return
    // to the default and not just an untouched value.
    ASSERT_TRUE(d.call("set_app_prefs", {{"patch", {{"startHidden", false}}}}));
    std::filesystem::create_directories(dir.path() / "Recordings");
    std::ofstream(dir.path() / "Recordings" / "keep.wav") << "RIFF";
    EXPECT_EQ(d.call("delete_all_data", {{"deleteRecordings", false}}), Answer("null"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "app-prefs.json"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Recordings" / "keep.wav"));
    // Read through the same dispatcher, so the values held in memory must have been reset along
    // with the removed file.
    EXPECT_EQ(json::parse(*d.call("get_app_prefs", json::object()))["startHidden"], true);
    // The text "no" is refused, not read as false, so a mistyped argument cannot decide what
    // happens to the recordings.
    EXPECT_EQ(d.call("delete_all_data", {{"deleteRecordings", "no"}}).error(),
              "invalid args `deleteRecordings` for command `delete_all_data`: invalid type: string, expected "
              "a boolean");
}

// The fixture registers no recording control: the dispatcher's own one over
// the controller answers, with the controller's texts.
TEST_F(ControllerCommands, RecordingCommandsReachTheControllerWhenNoControlIsRegistered) {
    auto d = dispatcher();
    EXPECT_EQ(d.call("start_recording", {{"tracks", "both"}}),
              std::unexpected("Recording needs the engine to be running. Start the engine first."));
    EXPECT_EQ(d.call("stop_recording", json::object()), std::unexpected("No recording is in progress."));
    // The id would lead out of the recordings folder if it were joined to a path. It is refused as
    // not being a recording.
    EXPECT_EQ(d.call("delete_recording", {{"id", "../x"}}),
              std::unexpected("That is not a recording of Vellumix."));
    // None of the three refused commands may leave an empty recordings folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Recordings"));
}

}  // namespace
