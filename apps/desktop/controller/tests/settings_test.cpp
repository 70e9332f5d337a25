// Settings changes, presets and master mute: what is applied live, what waits
// for a restart, what is stored, and the texts of refused changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller_fixture.hpp"
#include "session/store.hpp"

namespace {

using namespace controller_test;
using api::EngineState;
using session::room_settings::RoomRoleSetting;
using session::settings::Settings;

class SettingsChanges : public ControllerFixture {};

TEST_F(SettingsChanges, ALiveChangeReachesTheEngineWithoutARestart) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    // The change must meet a running engine. While the engine is still starting, changes are held
    // back and applied later, as a test further down shows.
    ASSERT_TRUE(wait_state(*c, EngineState::Running));
    auto settings = current(*c);
    settings.attenuation_db = 30.0f;
    auto answer = c->update_settings(settings);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(answer->restart_required);
    auto record = engines->record(0);
    // The controller's threads write to this record too, so it is read under its mutex.
    std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->live.size(), 1u);
    EXPECT_EQ(record->live.back().attenuation_db, 30.0f);
}

// Two errors from the engine are treated differently. A real refusal leaves the attenuation at its
// default of 100, but "not running" counts as success and the new value is kept.
TEST_F(SettingsChanges, ARefusedLiveChangeKeepsTheCurrentSettings) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_state(*c, EngineState::Running));
    auto record = engines->record(0);
    {
        // The block ends the lock before update_settings() is called, so the mutex is not held
        // while the controller hands the change to the engine.
        std::lock_guard lock(record->mutex);
        record->live_error = session::error::SessionError::layer(0, "layer 1: the file is missing");
    }
    auto settings = current(*c);
    settings.attenuation_db = 30.0f;
    EXPECT_FALSE(c->update_settings(settings).has_value());
    EXPECT_EQ(current(*c).attenuation_db, 100.0f);

    // An engine that has just stopped does not refuse the change.
    {
        // Stands for an engine that ended between the controller's look at it and the call. There
        // is nothing left to apply the change to, so the settings are simply stored for the next
        // start.
        std::lock_guard lock(record->mutex);
        record->live_error =
            session::error::SessionError::engine(audio_engine::error::EngineError::NotRunning{});
    }
    EXPECT_TRUE(c->update_settings(settings).has_value());
    EXPECT_EQ(current(*c).attenuation_db, 30.0f);
}

// One settings field and whether changing it under a running engine asks for a restart. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct RestartCase {
    const char* name;
    std::function<void(Settings&)> change;
    bool restart;
};
class RestartRequired : public ControllerFixture, public testing::WithParamInterface<RestartCase> {};

// The same change is made twice, first while stopped and then while running. Only the second may
// ask for a restart, because a stopped engine takes up the stored settings when it starts.
TEST_P(RestartRequired, FollowsTheFieldsOnlyARestartApplies) {
    auto c = make_ready();
    const auto fresh = current(*c);
    auto changed = fresh;
    GetParam().change(changed);
    // A live change goes along in each case, so a field that needs a restart is also tested mixed
    // with one that does not. For the attenuationDb case this line is the whole change.
    changed.attenuation_db = 40.0f;  // and one live field
    // While stopped it is never reported.
    ASSERT_TRUE(c->update_settings(changed).has_value());
    EXPECT_FALSE(c->app_state().restart_required);

    // Puts the first settings back, so the engine starts on them and the later update differs from
    // what it runs with. Starting on the changed settings would leave nothing to restart for.
    ASSERT_TRUE(c->update_settings(fresh).has_value());
    ASSERT_TRUE(c->start_with(std::nullopt).has_value());
    ASSERT_TRUE(wait_state(*c, EngineState::Running));
    auto answer = c->update_settings(changed);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->restart_required, GetParam().restart);
    // The answer to the caller and the state that can be asked for later must agree.
    EXPECT_EQ(c->app_state().restart_required, GetParam().restart);
}

// Devices, buffer size, feedback and the room fields need a restart; attenuation, background mute
// and keeping the output do not. The switches are negated instead of set, so they differ from the
// default whichever way it stands.
INSTANTIATE_TEST_SUITE_P(
    Fields, RestartRequired,
    testing::Values(
        RestartCase{"outputDevice", [](Settings& s) { s.output_device = "pulseaudio:headphones"; }, true},
        RestartCase{"inputDevice", [](Settings& s) { s.input_device = "pulseaudio:other_mic"; }, true},
        RestartCase{"bufferFrames", [](Settings& s) { s.buffer_frames = 512; }, true},
        RestartCase{"allowFeedback", [](Settings& s) { s.allow_feedback = !s.allow_feedback; }, true},
        RestartCase{"roomDisplayName", [](Settings& s) { s.room.display_name = "Desk"; }, true},
        RestartCase{"roomSampleRate", [](Settings& s) { s.room.sample_rate_hz = 48000; }, true},
        RestartCase{"attenuationDb", [](Settings&) {}, false},
        RestartCase{"backgroundMuted", [](Settings& s) { s.background_muted = !s.background_muted; }, false},
        RestartCase{"keepOutput", [](Settings& s) { s.keep_output = !s.keep_output; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsChanges, ChangesMadeWhileStartingAreAppliedOnceTheEngineRuns) {
    auto c = make_ready();
    // Keeps the engine in its start until release(), so the changes below surely fall into that
    // time.
    engines->hold();
    ASSERT_TRUE(c->start_with(std::nullopt));
    auto settings = current(*c);
    settings.attenuation_db = 25.0f;
    settings.input_device = "pulseaudio:other_mic";
    auto answer = c->update_settings(settings);
    ASSERT_TRUE(answer.has_value());
    // The start was begun with the old input device, so the new one has to wait for another start.
    // The attenuation can follow as a live change.
    EXPECT_TRUE(answer->restart_required);
    engines->release();
    ASSERT_TRUE(wait_state(*c, EngineState::Running));
    // The held change may reach the engine slightly after the state turns to running, so the
    // record is polled. The lock is taken afresh in each round, which lets the controller's
    // threads get at the record in between.
    ASSERT_TRUE(eventually([&] {
        auto record = engines->record(0);
        std::lock_guard lock(record->mutex);
        return !record->live.empty() && record->live.back().attenuation_db == 25.0f;
    }));
    // Reaching the running state must not clear the flag, since the engine still uses the old
    // input device.
    EXPECT_TRUE(c->app_state().restart_required);
}

TEST_F(SettingsChanges, TheProductSwitchesAndTheRoleAreKept) {
    auto c = make_ready();
    auto settings = current(*c);
    settings.model = session::settings::Model::LowLatency;
    settings.echo_cancellation.enabled = true;
    settings.room.role = RoomRoleSetting::Host;
    // The update is accepted as a whole and not refused; the three fields are quietly put back to
    // the values the product allows.
    ASSERT_TRUE(c->update_settings(settings));
    const auto stored = current(*c);
    EXPECT_EQ(stored.model, session::settings::Model::Standard);
    EXPECT_FALSE(stored.echo_cancellation.enabled);
    EXPECT_EQ(stored.room.role, RoomRoleSetting::None);
}

TEST_F(SettingsChanges, InvalidSettingsAreRefusedWithTheirText) {
    auto c = make_ready();
    auto settings = current(*c);
    settings.attenuation_db = 1000.0f;
    auto answer = c->update_settings(settings);
    ASSERT_FALSE(answer.has_value());
    // The text names the field by its JSON key, which is how the sender of the settings knows it.
    EXPECT_NE(answer.error().find("attenuationDb"), std::string::npos) << answer.error();
    EXPECT_EQ(current(*c).attenuation_db, 100.0f);

    auto parsed = controller::Controller::parse_settings(nlohmann::json{{"attenuationDb", "loud"}});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("Invalid settings: ")) << parsed.error();
    // A known key with a value of the wrong type is an error, but an unknown key is ignored.
    EXPECT_TRUE(controller::Controller::parse_settings(nlohmann::json{{"unknown", 1}}).has_value());
}

TEST_F(SettingsChanges, PresetsKeepThisComputersRoomAndStoreTheDefaultRoom) {
    auto c = make_ready();
    auto settings = current(*c);
    settings.room.display_name = "Kitchen";
    settings.attenuation_db = 20.0f;
    ASSERT_TRUE(c->update_settings(settings));
    auto saved = c->save_preset("Calls");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->presets, (std::vector<std::string>{"Calls"}));
    auto stored = session::store::PresetStore(dir.path() / "presets").load("Calls");
    ASSERT_TRUE(stored.has_value());
    // The preset holds the default room in place of "Kitchen", while the attenuation of 20 is
    // stored as it was.
    EXPECT_EQ(stored->room, session::room_settings::RoomSettings{});
    EXPECT_EQ(stored->attenuation_db, 20.0f);

    // A preset from another computer: its room part is not taken over.
    auto other = *stored;
    other.room.display_name = "Elsewhere";
    other.attenuation_db = 50.0f;
    ASSERT_TRUE(session::store::PresetStore(dir.path() / "presets").save("Other", other));
    // The preset was written past the controller, straight into the directory, so its list has to
    // be read again before the preset can be used.
    c->refresh_presets();
    // Asked for in lower case although it was saved as "Other": the lookup ignores case.
    ASSERT_TRUE(c->load_preset("other"));
    EXPECT_EQ(current(*c).room.display_name, "Kitchen");
    EXPECT_EQ(current(*c).attenuation_db, 50.0f);

    ASSERT_TRUE(c->delete_preset("Other"));
    EXPECT_EQ(c->app_state().presets, (std::vector<std::string>{"Calls"}));
}

TEST_F(SettingsChanges, RefusedPresetNamesAreWordedForTheUser) {
    auto c = make_ready();
    EXPECT_EQ(c->delete_preset("Nothing").error(), "Preset 'Nothing' was not found.");
    EXPECT_EQ(c->load_preset("Nothing").error(), "Preset 'Nothing' was not found.");
    // A name of nothing but spaces is refused. The reason is wrapped into a sentence for the user,
    // with a fixed beginning and a full stop at the end.
    const auto refused = c->save_preset("  ");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Invalid preset name: ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(".")) << refused.error();
}

TEST_F(SettingsChanges, MasterMuteIsPublishedAndNeverSaved) {
    auto c = make_ready();
    // Gets the start-up write out of the way, so the second flush would have only the mute to
    // write if it were treated as a setting.
    c->saver().flush();
    const auto answer = c->set_master_muted(true);
    EXPECT_TRUE(answer.master_muted);
    // Muting publishes one status, even with no engine running, and no app state.
    EXPECT_EQ(sink->state_lines(), (std::vector<std::string>{"status stopped"}));
    c->saver().flush();
    auto stored = session::store::load_settings(dir.path() / "settings.json");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(nlohmann::json::parse(stored->to_json().value()).count("masterMuted"), 0u);
}

}  // namespace

namespace {

using namespace controller_test;

class AudioReadiness : public ControllerFixture {};

TEST_F(AudioReadiness, AudioBecomesReadyAndTheOutputMovesToOurOwn) {
    const auto path = dir.path() / "settings.json";
    session::settings::Settings s;
    s.output_device = "pulseaudio:headphones";
    ASSERT_TRUE(session::store::save_settings(path, s));
    // The capture starts before the controller exists, because the device change is reported from
    // its start-up work and could otherwise be missed.
    testing::internal::CaptureStderr();
    auto c = make();
    ASSERT_TRUE(c->wait_audio_ready(5000ms));
    // The captured text is read only after both waits, so that the line about the moved output has
    // been written by then.
    ASSERT_TRUE(eventually([&] { return sink->saw("app_state stopped"); }));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("output device changed from \"pulseaudio:headphones\" to \"pulseaudio:vellumix\""),
              std::string::npos)
        << err;
    EXPECT_EQ(c->app_state().audio, api::AudioStatus::Ready);
    EXPECT_EQ(current(*c).output_device, "pulseaudio:vellumix");
    EXPECT_TRUE(sink->saw("devices_changed"));
}

}  // namespace
