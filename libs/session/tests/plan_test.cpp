/*
 * Checks how plan_changes turns an old and a new Settings into a plan: engine changes, per-index
 * layer steps, a room mode and a restart flag. The table-driven tests start from default or listed
 * settings, apply a case's edits and compare the outcome with the expected one. Lists are compared
 * whole, so order and extra entries count as much as presence. The mode table sees changes only as
 * numeric tags, while a separate test opens the variants and checks the values they carry.
 */
#include "session/plan.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace session::settings;
using namespace session::plan;
using audio_core::pipeline::change_tag;
using audio_core::pipeline::PipelineMode;
using session::room_settings::RoomModeSetting;
using session::room_settings::RoomRoleSetting;

namespace {

// The shared default of -20 dB means two layers built without a volume differ only in their
// source, so a case gets a volume step only by asking for one.
LayerSettings noise(NoiseColorSetting color, float volume_db = -20.0f) {
    LayerSettings layer;
    layer.source = NoiseSource{color};
    layer.volume_db = volume_db;
    return layer;
}

LayerSettings file(std::string path, float volume_db = -20.0f) {
    LayerSettings layer;
    layer.source = FileSource{std::move(path)};
    layer.volume_db = volume_db;
    return layer;
}

// Keeps order and duplicates but drops the values, so a case can state its expected plan as a
// short list of numbers.
std::vector<std::uint8_t> tags(const ChangePlan& plan) {
    std::vector<std::uint8_t> out;
    for (const auto& change : plan.changes) out.push_back(change_tag(change));
    return out;
}

// These must equal what change_tag returns for each change type. They are written out as numbers,
// so renumbering a change makes the mode cases fail.
constexpr std::uint8_t kSetAttenuation = 1, kSetBackgroundMuted = 4, kSetMode = 7, kSetVoiceSettings = 9,
                       kSetDucking = 10, kSetEchoCancellation = 11, kSetEchoStrength = 12,
                       kSetAutoMicLevel = 13;

}  // namespace

TEST(ChangePlan, IdenticalSettingsPlanNothing) {
    Settings s;
    s.layers = {noise(NoiseColorSetting::Pink), file("/a.wav")};
    s.attenuation_db = 500.0f;  // clamped on both sides alike
    const ChangePlan plan = plan_changes(s, s);
    EXPECT_TRUE(plan.empty());
    EXPECT_FALSE(plan.restart_required);
    // The old layer count is filled in even when the plan has no steps.
    EXPECT_EQ(plan.old_layer_count, 2u);
}

struct RestartCase {
    // Becomes the suffix of the test name, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<void(Settings&)> change;
    bool restart;
};
class RestartRequired : public testing::TestWithParam<RestartCase> {};
TEST_P(RestartRequired, OnlyDeviceModelBufferAndRoomIdentity) {
    // The old side stays at the defaults, so each case shows the effect of its one edit.
    const Settings old_settings;
    Settings new_settings;
    GetParam().change(new_settings);
    // The standalone function and the flag inside the plan must agree, whichever of the two a
    // caller uses.
    EXPECT_EQ(restart_required(old_settings, new_settings), GetParam().restart);
    EXPECT_EQ(plan_changes(old_settings, new_settings).restart_required, GetParam().restart);
}
// Within the room settings, role, display name, speaker and sample rate need a restart, while the
// mode and the last host address do not. Turning on keep_output or changing attenuation does not
// need one either.
INSTANTIATE_TEST_SUITE_P(
    Fields, RestartRequired,
    testing::Values(
        RestartCase{"input", [](Settings& s) { s.input_device = "mic"; }, true},
        RestartCase{"output", [](Settings& s) { s.output_device = "out"; }, true},
        RestartCase{"model", [](Settings& s) { s.model = Model::LowLatency; }, true},
        RestartCase{"buffer", [](Settings& s) { s.buffer_frames = 256; }, true},
        RestartCase{"feedback", [](Settings& s) { s.allow_feedback = true; }, true},
        RestartCase{"role", [](Settings& s) { s.room.role = RoomRoleSetting::Host; }, true},
        RestartCase{"display_name", [](Settings& s) { s.room.display_name = "Ana"; }, true},
        RestartCase{"speaker", [](Settings& s) { s.room.speaker_device = "spk"; }, true},
        RestartCase{"room_rate", [](Settings& s) { s.room.sample_rate_hz = 48000; }, true},
        RestartCase{"room_mode", [](Settings& s) { s.room.mode = RoomModeSetting::SpeakerTiles; }, false},
        RestartCase{"last_host", [](Settings& s) { s.room.last_host_address = "10.0.0.2:47600"; }, false},
        RestartCase{"keep_output", [](Settings& s) { s.keep_output = true; }, false},
        RestartCase{"processing", [](Settings& s) { s.attenuation_db = 40.0f; }, false},
        // A blank device name clamps to no device: nothing to restart for.
        RestartCase{"blank_input", [](Settings& s) { s.input_device = "  "; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
    const char* name;
    // Both sides have an edit of their own because some cases must start from a mode other than
    // the default.
    std::function<void(Settings&)> old_change;
    std::function<void(Settings&)> new_change;
    std::vector<std::uint8_t> tags;
};
class ModePlan : public testing::TestWithParam<ModeCase> {};
// The expected tags are the full plan in order, so an empty list asserts that the edit plans no
// engine change at all.
TEST_P(ModePlan, EmitsModeThenBackgroundMute) {
    Settings old_settings, new_settings;
    GetParam().old_change(old_settings);
    GetParam().new_change(new_settings);
    EXPECT_EQ(tags(plan_changes(old_settings, new_settings)), GetParam().tags);
}
// What counts is the effective pipeline, not the raw fields. Choosing Custom with its stages
// untouched gives the same pipeline as the default mode, so the first case plans nothing.
INSTANTIATE_TEST_SUITE_P(Modes, ModePlan,
                         testing::Values(ModeCase{"custom_equal_to_clean",
                                                  [](Settings&) {},
                                                  [](Settings& s) { s.mode = ModeSetting::Custom; },
                                                  {}},
                                         ModeCase{"stages_unused",
                                                  [](Settings&) {},
                                                  [](Settings& s) {
                                                      // The custom stages matter only while the mode is
                                                      // Custom. Here the mode stays at its default, so the
                                                      // edit has no effect.
                                                      s.custom = {false, true, true};
                                                  },
                                                  {}},
                                         ModeCase{"to_background_muted",
                                                  [](Settings&) {},
                                                  [](Settings& s) {
                                                      s.mode = ModeSetting::NoiseAddition;
                                                      // The mode change comes before the mute in the plan;
                                                      // the next case switches mode without the flag and
                                                      // gets the mode change alone.
                                                      s.background_muted = true;
                                                  },
                                                  {kSetMode, kSetBackgroundMuted}},
                                         ModeCase{"to_background",
                                                  [](Settings&) {},
                                                  [](Settings& s) { s.mode = ModeSetting::NoiseAddition; },
                                                  {kSetMode}},
                                         ModeCase{"mute_with_background",
                                                  [](Settings& s) { s.mode = ModeSetting::NoiseAddition; },
                                                  [](Settings& s) {
                                                      s.mode = ModeSetting::NoiseAddition;
                                                      // The mode is equal on both sides, so the mute is
                                                      // the only change sent.
                                                      s.background_muted = true;
                                                  },
                                                  {kSetBackgroundMuted}},
                                         ModeCase{"mute_without_background",
                                                  [](Settings& s) { s.mode = ModeSetting::VoiceStudio; },
                                                  [](Settings& s) {
                                                      s.mode = ModeSetting::VoiceStudio;
                                                      // The flag differs between the two sides, but this
                                                      // mode has no background to mute, so no change is
                                                      // planned.
                                                      s.background_muted = true;
                                                  },
                                                  {}},
                                         ModeCase{"custom_background_stage",
                                                  [](Settings& s) {
                                                      s.mode = ModeSetting::Custom;
                                                      s.custom = {false, true, false};
                                                  },
                                                  [](Settings& s) {
                                                      s.mode = ModeSetting::Custom;
                                                      // Only the third stage flag differs from the old
                                                      // side. The mode setting is Custom on both sides,
                                                      // yet a mode change is still due because the stages
                                                      // are part of the pipeline mode.
                                                      s.custom = {false, true, true};
                                                  },
                                                  {kSetMode}},
                                         ModeCase{"everything",
                                                  [](Settings&) {},
                                                  [](Settings& s) {
                                                      // The expected order is fixed and follows neither
                                                      // the assignments here nor the tag numbers: the tags
                                                      // come out as 7, 4, 1, 10, 9, 11, 12, 13.
                                                      s.mode = ModeSetting::NoiseReplacement;
                                                      s.background_muted = true;
                                                      s.attenuation_db = 30.0f;
                                                      s.ducking.hold_ms = 100.0f;
                                                      s.voice.compressor.ratio = 4.0f;
                                                      // One settings group yields two changes, one for the
                                                      // switch and one for the strength, each with its own
                                                      // tag.
                                                      s.echo_cancellation = {true, 0.8f};
                                                      s.auto_mic_level = false;
                                                  },
                                                  {kSetMode, kSetBackgroundMuted, kSetAttenuation,
                                                   kSetDucking, kSetVoiceSettings, kSetEchoCancellation,
                                                   kSetEchoStrength, kSetAutoMicLevel}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChangePlan, CarriesTheNewValues) {
    Settings old_settings, new_settings;
    // Both sides set a depth, so the plan must carry the new 12 and not the old 10.
    old_settings.ducking.depth_db = 10.0f;
    new_settings.ducking.depth_db = 12.0f;
    new_settings.voice.eq.mid_q = 2.0f;
    new_settings.mode = ModeSetting::Custom;
    new_settings.custom = {false, true, false};
    const ChangePlan plan = plan_changes(old_settings, new_settings);
    // Mode, ducking and voice come in the same relative order as in the case that changes
    // everything; the indexes below depend on it.
    ASSERT_EQ(plan.changes.size(), 3u);
    EXPECT_EQ(std::get<audio_core::pipeline::SetMode>(plan.changes[0]).mode,
              PipelineMode::make_custom(false, true, false));
    const auto& ducking = std::get<audio_core::pipeline::SetDucking>(plan.changes[1]).params;
    // The sign flips on the way to the engine: a ducking depth of 12 dB in the settings becomes a
    // gain of -12 dB.
    EXPECT_EQ(ducking.depth_db, -12.0f);
    // Threshold and hold time were not edited. They are present because the change carries the
    // complete set of ducking parameters, not just the field that differs.
    EXPECT_EQ(ducking.threshold_db, -45.0f);
    EXPECT_EQ(ducking.hold_ms, 300.0f);
    EXPECT_EQ(std::get<audio_core::pipeline::SetVoiceSettings>(plan.changes[2]).settings.mid_q, 2.0f);
}

struct LayerCase {
    const char* name;
    std::vector<LayerSettings> old_layers;
    std::vector<LayerSettings> new_layers;
    // Expected steps in the order they are to be applied.
    std::vector<LayerOp> ops;
};
class LayerPlan : public testing::TestWithParam<LayerCase> {};
// Layers are compared position by position, and in these cases the steps stay in layer_ops,
// leaving the list of engine changes empty.
TEST_P(LayerPlan, StepsPerIndex) {
    Settings old_settings, new_settings;
    old_settings.layers = GetParam().old_layers;
    new_settings.layers = GetParam().new_layers;
    const ChangePlan plan = plan_changes(old_settings, new_settings);
    EXPECT_EQ(plan.layer_ops, GetParam().ops);
    EXPECT_EQ(plan.old_layer_count, GetParam().old_layers.size());
    EXPECT_TRUE(plan.changes.empty());
}
// In the first case index 0 keeps its source and goes from -20 to -10 dB, so it gets a volume
// step; index 1 has another path and is replaced; index 2 is new and added. Removals run from the
// highest index down, since removing 1 first would shift layer 2 into its place. A replaced layer
// gets no separate volume step, even when its volume changes from -20 to -5 dB.
INSTANTIATE_TEST_SUITE_P(
    Layers, LayerPlan,
    testing::Values(
        LayerCase{"volume_replace_add",
                  {noise(NoiseColorSetting::Pink), file("A")},
                  {noise(NoiseColorSetting::Pink, -10.0f), file("B"), noise(NoiseColorSetting::White)},
                  {SetVolume{-10.0f, 0}, Replace{1}, Add{2}}},
        LayerCase{"removes_descending",
                  {noise(NoiseColorSetting::Pink), file("Y"), file("Z")},
                  {noise(NoiseColorSetting::Pink)},
                  {Remove{2}, Remove{1}}},
        LayerCase{"adds_ascending", {}, {file("A"), file("B")}, {Add{0}, Add{1}}},
        LayerCase{
            "kind_change_only_replaces", {noise(NoiseColorSetting::Pink)}, {file("A", -5.0f)}, {Replace{0}}},
        LayerCase{"colour_change",
                  {noise(NoiseColorSetting::Pink)},
                  {noise(NoiseColorSetting::Brown)},
                  {Replace{0}}},
        LayerCase{"volume_then_mute",
                  {noise(NoiseColorSetting::Pink)},
                  {[] {
                      auto layer = noise(NoiseColorSetting::Pink, -30.0f);
                      // Volume and mute both differ from the old layer, giving two steps for one
                      // index, volume first.
                      layer.muted = true;
                      return layer;
                  }()},
                  {SetVolume{-30.0f, 0}, SetMuted{true, 0}}},
        // Volumes compare after clamping: -90 and -70 both clamp to -60.
        LayerCase{"clamped_volumes_equal",
                  {noise(NoiseColorSetting::Pink, -90.0f)},
                  {noise(NoiseColorSetting::Pink, -70.0f)},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The room mode has its own field in the plan, so a change to it shows up neither among the engine
// changes nor among the layer steps.
TEST(ChangePlan, RoomModeAloneIsLive) {
    Settings old_settings, new_settings;
    new_settings.room.mode = RoomModeSetting::SpeakerTiles;
    const ChangePlan plan = plan_changes(old_settings, new_settings);
    EXPECT_EQ(plan.room_mode, RoomModeSetting::SpeakerTiles);
    EXPECT_FALSE(plan.restart_required);
    EXPECT_TRUE(plan.changes.empty() && plan.layer_ops.empty());
}
