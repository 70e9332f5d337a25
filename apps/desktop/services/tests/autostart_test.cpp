/*
 * Checks how startup picks a default output, reports an unwanted one and decides whether the
 * engine may start unasked. The first tests call the scoring and refusal functions on plain device
 * lists; the later ones run startup against a simulated controller in a temporary folder. Settings
 * are read back from the controller's JSON state, so those tests see what was really stored. They
 * wait for the audio to be ready before they act, and the two about edits made during a listing
 * use HeldSource to stop a worker thread at a known point.
 */
#include "services/autostart.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "controller/devices/source.hpp"
#include "services/prefs.hpp"
#include "services_testing/shell_fakes.hpp"
#include "services_testing/temp_folder.hpp"
#include "session/settings_json.hpp"

namespace {

using shell_testing::output;

// One list of outputs and the id that must win; nullopt means that none of them may be chosen.
struct PickCase {
    const char* what;
    std::vector<devices::DeviceInfo> outputs;
    std::optional<std::string> chosen_id;
};

class DefaultOutput : public testing::TestWithParam<PickCase> {};

TEST_P(DefaultOutput, TakesTheBestScoreAndTheEarliestOfATie) {
    const auto& c = GetParam();
    const auto best = startup::best_default_output(devices::Devices{.inputs = {}, .outputs = c.outputs});
    // Presence is compared first and ends the test on a mismatch, so chosen_id holds a value
    // whenever best does.
    ASSERT_EQ(best.has_value(), c.chosen_id.has_value()) << c.what;
    if (best) {
        EXPECT_EQ(best->id, *c.chosen_id) << c.what;
    }
}

// The better score wins wherever it stands in the list, and position decides only between equals.
// In the first case the 2ch device comes second and still wins; in the third both names are the
// same, so "a" stays.
INSTANTIATE_TEST_SUITE_P(
    Lists, DefaultOutput,
    testing::Values(
        PickCase{"2ch beats 16ch", {output("a", "BlackHole 16ch"), output("b", "BlackHole 2ch")}, "b"},
        PickCase{"the microphone and headphones are never chosen",
                 {output("a", "Vellumix Microphone"), output("b", "External Headphones")},
                 std::nullopt},
        PickCase{"a tie keeps the first", {output("a", "BlackHole 2ch"), output("b", "BlackHole 2ch")}, "a"},
        PickCase{"our own output by its id comes first",
                 {output("x", "Vellumix Extra"), output("pulseaudio:com.vellumix.out", "Odd Name")},
                 "pulseaudio:com.vellumix.out"},
        PickCase{"any case of BlackHole", {output("a", "Speakers"), output("b", "BLACKHOLE")}, "b"},
        PickCase{"a vellumix prefix beats BlackHole",
                 {output("a", "BlackHole 2ch"), output("b", "Vellumix Extra")},
                 "b"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A lower score is better and 0 is the best. nullopt is not a bad score but a refusal: such a
// device is not taken even when nothing else is listed.
TEST(DefaultOutput, ScoresEachKindOfName) {
    EXPECT_EQ(startup::pick_default_output(output("pulseaudio:vellumix", "Vellumix Output")), 0);
    // A device named exactly "Vellumix" is our own sink on this system (score 0).
    EXPECT_EQ(startup::pick_default_output(output("pulseaudio:other", "Vellumix")), 0);
    // Our own name with something after it scores 2, ahead of 3 for a 2ch name and 4 for the plain
    // one. A list with all three would therefore yield this device.
    EXPECT_EQ(startup::pick_default_output(output("x", "Vellumix 2")), 2);
    EXPECT_EQ(startup::pick_default_output(output("x", "My BlackHole 2ch")), 3);
    EXPECT_EQ(startup::pick_default_output(output("x", "BlackHole")), 4);
    EXPECT_EQ(startup::pick_default_output(output("x", "vellumix microphone")), std::nullopt);
    // Simulated devices: the simulated virtual microphone is the output.
    EXPECT_EQ(startup::pick_default_output(output("simulated-output", "Simulated Virtual Mic")), 0);
}

// An issue needs two things at once: the output in use is not ours, and ours is in the list to
// switch to.
TEST(OutputIssue, NamesTheOtherOutputOnlyWhileOursIsPresent) {
    session::settings::Settings settings;
    // The stored value differs from the listed name only in case and must still find the row whose
    // id is "bh".
    settings.output_device = "blackhole 2CH";
    settings.keep_output = true;
    const devices::Devices with_own{
        .inputs = {},
        .outputs = {output("bh", "BlackHole 2ch"), output("pulseaudio:vellumix", "Vellumix Output")}};
    const auto issue = startup::output_issue(settings, with_own, std::nullopt);
    ASSERT_TRUE(issue);
    // A foreign virtual device is reported by a general phrase, while the headset further down is
    // reported by its listed name.
    EXPECT_EQ(issue->device_name, "another virtual device");
    EXPECT_TRUE(issue->chosen);

    // This time the setting holds an id. The issue must still carry the name from the list, not
    // the id.
    settings.output_device = "pulseaudio:headset";
    settings.keep_output = false;
    const devices::Devices headset{.inputs = {},
                                   .outputs = {output("pulseaudio:headset", "USB Headset"),
                                               output("pulseaudio:vellumix", "Vellumix Output")}};
    EXPECT_EQ(startup::output_issue(settings, headset, std::nullopt)->device_name, "USB Headset");
    // The running engine's output counts over the settings.
    EXPECT_EQ(startup::output_issue(settings, headset, std::string("pulseaudio:vellumix")), std::nullopt);
    const devices::Devices without_own{.inputs = {},
                                       .outputs = {output("pulseaudio:headset", "USB Headset")}};
    // With our own output absent there is nothing to switch to, so the same headset raises no
    // issue.
    EXPECT_EQ(startup::output_issue(settings, without_own, std::nullopt), std::nullopt);
}

// The three refusals are nothing chosen, chosen but not listed, and a speaker. The exact texts are
// compared, so a change of wording in the service has to be made here too.
TEST(AutoStartChecks, RefuseWithTheirThreeTexts) {
    const devices::Devices listed{
        .inputs = {}, .outputs = {output("spk", "MacBook Pro Speakers"), output("hp", "USB Headphones")}};
    EXPECT_EQ(startup::auto_start_refusal(std::nullopt, listed),
              "No output device is chosen. Choose one in Devices, then press Start.");
    EXPECT_EQ(startup::auto_start_refusal(std::string("gone"), listed),
              "The chosen output device is not connected. Connect it or choose another, then press Start.");
    // The choice is given in lower case, yet the message quotes the name as the device list spells
    // it.
    EXPECT_EQ(
        startup::auto_start_refusal(std::string("macbook pro speakers"), listed),
        "The output \"MacBook Pro Speakers\" is a speaker, so the microphone was not started automatically "
        "(it could cause feedback). Choose headphones or a virtual microphone, then press Start.");
    EXPECT_EQ(startup::auto_start_refusal(std::string("usb HEADPHONES"), listed), std::nullopt);
}

// Input and output rows share one type, so the output helper builds this one too; it differs by
// being the default device.
devices::DeviceInfo mic() {
    auto row = output("pulseaudio:mic", "USB Microphone");
    row.is_default = true;
    return row;
}

// Reads the output back through the controller's state. The settings text must parse, since the
// result is used without a check.
std::optional<std::string> stored_output(controller::Controller& controller) {
    return session::settings::settings_from_text(controller.app_state().settings_json)->output_device;
}

// A controller over two outputs, neither of them ours. Members are destroyed in reverse order, so
// the folder is declared first to outlast the fixture's hold on the controller that stores its
// files there.
class WithController : public testing::Test {
protected:
    shell_testing::TempFolder folder;
    std::shared_ptr<shell_testing::HeldSource> source =
        std::make_shared<shell_testing::HeldSource>(devices::Devices{
            .inputs = {mic()}, .outputs = {output("hp", "Headphones"), output("bh", "BlackHole 2ch")}});
    std::shared_ptr<shell_testing::NullSink> sink = std::make_shared<shell_testing::NullSink>();
    std::shared_ptr<controller::Controller> controller =
        shell_testing::make_controller(folder.path(), source, sink);
};

// The default is chosen from a listing that may take long, so the settings can change meanwhile.
// Only the output may be filled in afterwards; writing back a copy taken before the listing would
// lose the edit.
TEST_F(WithController, EnsureDefaultOutputChoosesOnceAndKeepsEditsMadeDuringTheListing) {
    ASSERT_TRUE(controller->wait_audio_ready(std::chrono::seconds(5)));
    source->hold();
    // The count is taken before the worker starts. Read later, it could already include the
    // worker's listing, and the wait for one more would not end.
    const int before = source->calls();
    std::expected<bool, std::string> chosen;
    std::thread worker([&] { chosen = startup::ensure_default_output(*controller); });
    // From here the worker is known to be inside its listing, held until release().
    source->wait_calls(before + 1);
    // The user edits another setting while the listing runs.
    auto edited = *session::settings::settings_from_text(controller->app_state().settings_json);
    edited.keep_output = true;
    ASSERT_TRUE(controller->update_settings(edited));
    // The release must come before the join, or both threads would wait for each other.
    source->release();
    worker.join();
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(*chosen);
    const auto settings = *session::settings::settings_from_text(controller->app_state().settings_json);
    EXPECT_EQ(settings.output_device, "bh");
    // keep_output was switched on while the worker was held, so it is still true only if the fresh
    // settings were used for the write.
    EXPECT_TRUE(settings.keep_output);
    // Already chosen: nothing changes.
    EXPECT_EQ(startup::ensure_default_output(*controller), false);
}

// Here the edit made during the listing sets the output itself. The worker would have picked "bh",
// but has to notice that "hp" is now stored and leave it.
TEST_F(WithController, AnOutputChosenDuringTheListingWins) {
    ASSERT_TRUE(controller->wait_audio_ready(std::chrono::seconds(5)));
    source->hold();
    const int before = source->calls();
    std::expected<bool, std::string> chosen;
    std::thread worker([&] { chosen = startup::ensure_default_output(*controller); });
    source->wait_calls(before + 1);
    auto edited = *session::settings::settings_from_text(controller->app_state().settings_json);
    edited.output_device = "hp";
    ASSERT_TRUE(controller->update_settings(edited));
    source->release();
    worker.join();
    // An expected equals false only when it holds a value, so an error would fail this check as
    // well.
    EXPECT_EQ(chosen, false);
    EXPECT_EQ(stored_output(*controller), "hp");
}

// Reports the login item as off and accepts a change without keeping it, for tests in which the
// login item plays no part.
class NoLogin final : public prefs::LoginItems {
public:
    std::expected<bool, std::string> is_enabled() override { return false; }
    prefs::Result set_enabled(bool) override { return {}; }
};

TEST(SimulatedRun, WithNothingChosenRunsOnTheSimulatedVirtualMicrophone) {
    shell_testing::TempFolder folder;
    auto controller =
        shell_testing::make_controller(folder.path(), std::make_shared<devices::SimulatedDevices>(),
                                       std::make_shared<shell_testing::NullSink>());
    ASSERT_TRUE(controller->wait_audio_ready(std::chrono::seconds(5)));
    ASSERT_EQ(stored_output(*controller), std::nullopt);
    prefs::AppPrefsStore prefs(folder.path() / "app-prefs.json", std::make_shared<NoLogin>());
    // nullopt means that there is no refusal to report. The state is checked separately below to
    // see that the engine left Stopped.
    EXPECT_EQ(startup::run_auto_start(*controller, prefs), std::nullopt);
    EXPECT_EQ(stored_output(*controller), std::string(devices::kSimulatedOutputId));
    EXPECT_NE(controller->app_state().engine, api::EngineState::Stopped);
    (void)controller->stop_impl(false);
}

// Runs a permitted start and a refused one against the same preferences, so the note can be seen
// to appear only with the refusal.
TEST_F(WithController, AutomaticStartOnASpeakerLeavesANote) {
    ASSERT_TRUE(controller->wait_audio_ready(std::chrono::seconds(5)));
    auto edited = *session::settings::settings_from_text(controller->app_state().settings_json);
    // The output is stored by its name here, not by its id "hp", and the start must accept that.
    edited.output_device = "Headphones";
    ASSERT_TRUE(controller->update_settings(edited));
    prefs::AppPrefsStore prefs(folder / "app-prefs.json", std::make_shared<NoLogin>());
    // Headphones are fine; the simulated engine starts.
    EXPECT_EQ(startup::run_auto_start(*controller, prefs), std::nullopt);
    EXPECT_EQ(prefs.state().note, std::nullopt);
    (void)controller->stop_impl(false);

    // The second controller has its own settings folder and a speaker as its sole output, so the
    // refusal cannot come from the first one's settings.
    auto speakers = std::make_shared<shell_testing::HeldSource>(
        devices::Devices{.inputs = {mic()}, .outputs = {output("spk", "Laptop Speakers")}});
    auto other = shell_testing::make_controller(folder / "other", speakers, sink);
    ASSERT_TRUE(other->wait_audio_ready(std::chrono::seconds(5)));
    auto on_speakers = *session::settings::settings_from_text(other->app_state().settings_json);
    on_speakers.output_device = "spk";
    ASSERT_TRUE(other->update_settings(on_speakers));
    const auto note = startup::run_auto_start(*other, prefs);
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, startup::note_text(startup::speaker_refusal("Laptop Speakers")));
    // The note is both returned and stored, and the two must agree.
    EXPECT_EQ(prefs.state().note, note);
    EXPECT_EQ(other->app_state().engine, api::EngineState::Stopped);
}

// Switching the automatic start off stops the start and the note, but not the choice of a default
// output. The nullopt returned here says nothing about the stored note, which keeps its earlier
// text.
TEST_F(WithController, AutomaticStartSwitchedOffChangesNoNote) {
    ASSERT_TRUE(controller->wait_audio_ready(std::chrono::seconds(5)));
    prefs::AppPrefsStore prefs(folder / "app-prefs.json", std::make_shared<NoLogin>());
    ASSERT_TRUE(prefs.update(prefs::PrefsPatch{.auto_start_engine = false}));
    prefs.set_note("earlier");
    EXPECT_EQ(startup::run_auto_start(*controller, prefs), std::nullopt);
    EXPECT_EQ(prefs.state().note, "earlier");
    // The default output is still chosen.
    EXPECT_EQ(stored_output(*controller), "bh");
}

}  // namespace
