/*
 * Checks that the tray's icon, texts, menu and menu actions follow from a TrayState value, with no
 * real tray or running engine. A snapshot case starts from a bare engine state, applies its change
 * and compares four results at once, so the table also fixes which condition wins when several
 * hold. Menus are flattened to text by describe, through menu_of, so that order, nesting and flags
 * can be compared as strings. A last test feeds identifiers like those in the menus to menu_action
 * and checks which action comes back.
 */
#include "shell/tray_model.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using api::EngineState;
using controller::TrayState;
using processing::ProcessingMode;
using processing::ProcessingPhase;
using tray::TrayIconKind;

// Builds a processing state that agrees with itself: the switch follows from the mode, not from
// the phase. AlwaysOn with phase Problem therefore still counts as on, while mode Off is off
// whatever phase is passed.
processing::ProcessingState processing_in(ProcessingMode mode, ProcessingPhase phase, std::string line) {
    processing::ProcessingState p;
    p.info.mode = mode;
    // The menu test expects this exact text after the proc-toggle item, so changing it here breaks
    // that expectation.
    p.info.shortcut = "Alt+Cmd+M";
    p.phase = phase;
    p.on = mode != ProcessingMode::Off;
    p.status_line = std::move(line);
    return p;
}

// Leaves everything but the engine state at its default. In particular there is no processing
// state, which selects the plain texts and the Start or Stop item until a case sets one.
TrayState engine(EngineState state) {
    TrayState s;
    s.state = state;
    return s;
}

// What a case sets on top of the bare engine state.
using Change = std::function<void(TrayState&)>;

Change with_processing(ProcessingMode mode, ProcessingPhase phase, std::string line) {
    // Captures by copy because the returned function runs later, inside the test body, when the
    // parameters of with_processing no longer exist.
    return [=](TrayState& s) { s.processing = processing_in(mode, phase, line); };
}

// One row of the table: the inputs are state and change, the last four fields are the expected
// results. The name becomes part of the generated test's name, so it has to be unique and made of
// letters and digits.
struct TrayCase {
    const char* name;
    EngineState state;
    Change change;
    TrayIconKind kind;
    const char* title;
    const char* tooltip;
    const char* status;
};

class TrayCases : public testing::TestWithParam<TrayCase> {};

TEST_P(TrayCases, IconTitleTooltipAndStatusLineFollowTheSnapshot) {
    const TrayCase& c = GetParam();
    TrayState s = engine(c.state);
    // Rows without a change pass nullptr, which makes an empty std::function; calling that would
    // throw std::bad_function_call.
    if (c.change) c.change(s);
    EXPECT_EQ(tray::icon_kind(s), c.kind);
    EXPECT_EQ(tray::window_title(s), c.title);
    EXPECT_EQ(tray::tooltip(s), c.tooltip);
    EXPECT_EQ(tray::status_line(s), c.status);
}

// Rows that set two conditions at once pin the precedence: reconnecting beats recording, recording
// beats muted, and muted beats a microphone warning. With a processing state, its status line
// replaces words such as Stopped or Failed in the status text.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, TrayCases,
    testing::Values(
        TrayCase{"stopped", EngineState::Stopped, nullptr, TrayIconKind::Idle, "Vellumix",
                 "Vellumix: microphone off", "Vellumix: Stopped"},
        TrayCase{"starting", EngineState::Starting, nullptr, TrayIconKind::Running, "Vellumix — Starting",
                 "Vellumix: starting the microphone", "Vellumix: Starting…"},
        TrayCase{"failed", EngineState::Failed, nullptr, TrayIconKind::Idle, "Vellumix",
                 "Vellumix: microphone off, the engine stopped after an error", "Vellumix: Failed"},
        TrayCase{"recordingAndMuted", EngineState::Running,
                 [](TrayState& s) {
                     // Recording wins over mute in all four results, so the word "muted" appears
                     // nowhere in the expected texts.
                     s.recording = true;
                     s.master_muted = true;
                 },
                 TrayIconKind::Recording, "● Recording — Vellumix", "Vellumix: microphone on, recording",
                 "Vellumix: Recording"},
        TrayCase{"reconnecting", EngineState::Running,
                 [](TrayState& s) {
                     // Reconnecting hides the recording flag everywhere, including the title,
                     // which loses its recording mark.
                     s.reconnecting = true;
                     s.recording = true;
                 },
                 TrayIconKind::Reconnecting, "Vellumix — Reconnecting",
                 "Vellumix: reconnecting to the microphone", "Vellumix: Reconnecting…"},
        TrayCase{"quietMic", EngineState::Running,
                 [](TrayState& s) {
                     // Both warnings are listed in the tooltip, the call app's line before the
                     // microphone's, although they are set in the other order here. The title and
                     // status line stay as in a plain running state.
                     s.mic_warning = api::MicLevel::Quiet;
                     s.call_app = api::CallAppProblem::Silent;
                 },
                 TrayIconKind::Attention, "Vellumix — Running",
                 "Vellumix: microphone on\nYour call app can’t hear you\nMic too quiet", "Vellumix: Running"},
        TrayCase{"quietMicMuted", EngineState::Running,
                 [](TrayState& s) {
                     // Mute suppresses the level warning: the icon is Muted rather than Attention,
                     // and the tooltip gets no second line.
                     s.mic_warning = api::MicLevel::Loud;
                     s.master_muted = true;
                 },
                 TrayIconKind::Muted, "Vellumix — Running", "Vellumix: microphone on, muted",
                 "Vellumix: Muted"},
        TrayCase{"modeOffIgnoresTheOutputIssue", EngineState::Stopped,
                 [](TrayState& s) {
                     // A processing state with mode Off gives the Off icon, where the same stopped
                     // engine without a processing state gives Idle. The output issue set below
                     // must change neither the icon nor the tooltip.
                     s.processing = processing_in(ProcessingMode::Off, ProcessingPhase::Off, "Off");
                     s.output_issue = api::OutputIssue{.device_name = "Speakers", .chosen = false};
                 },
                 TrayIconKind::Off, "Vellumix", "Vellumix: Off", "Vellumix: Off"},
        TrayCase{"sleeping", EngineState::Stopped,
                 with_processing(ProcessingMode::Automatic, ProcessingPhase::Sleeping,
                                 "Only during calls · waiting for a call"),
                 TrayIconKind::Waiting, "Vellumix", "Vellumix: Only during calls · waiting for a call",
                 "Vellumix: Only during calls · waiting for a call"},
        TrayCase{
            "outputIssueWhileWaiting", EngineState::Stopped,
            [](TrayState& s) {
                // Without the issue this is the "sleeping" row, whose icon is Waiting. The issue
                // raises the icon to Attention and adds the last tooltip line, after the room
                // line, but leaves the status line alone.
                s.processing = processing_in(ProcessingMode::Automatic, ProcessingPhase::Sleeping,
                                             "Only during calls · waiting for a call");
                s.output_issue = api::OutputIssue{.device_name = "Speakers", .chosen = true};
                s.room_line = "Room: 2 people";
            },
            TrayIconKind::Attention, "Vellumix",
            "Vellumix: Only during calls · waiting for a call\nRoom: 2 people\nCall apps can’t hear you: "
            "the output is Speakers",
            "Vellumix: Only during calls · waiting for a call"},
        TrayCase{"runningInCall", EngineState::Running,
                 with_processing(ProcessingMode::Automatic, ProcessingPhase::InCall,
                                 "Only during calls · in a call"),
                 TrayIconKind::Running, "Vellumix — Running",
                 "Vellumix: microphone on, Only during calls · in a call",
                 "Vellumix: Only during calls · in a call"},
        TrayCase{"runningMutedWithProcessing", EngineState::Running,
                 [](TrayState& s) {
                     // Mute and the processing line are combined, not ranked: the tooltip joins
                     // them with a comma and the status line with a middle dot.
                     s.master_muted = true;
                     s.processing =
                         processing_in(ProcessingMode::AlwaysOn, ProcessingPhase::On, "Always · running");
                 },
                 TrayIconKind::Muted, "Vellumix — Running",
                 "Vellumix: microphone on, muted, Always · running", "Vellumix: Muted · Always · running"},
        TrayCase{"failedWithProcessing", EngineState::Failed,
                 with_processing(ProcessingMode::AlwaysOn, ProcessingPhase::Problem, "Always · not running"),
                 TrayIconKind::Idle, "Vellumix",
                 "Vellumix: microphone off, the engine stopped after an error, Always · not running",
                 "Vellumix: Always · not running"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each line break becomes a comma and a space, so the two tooltip lines read as one phrase.
TEST(TrayTexts, TheAccessibilityLabelIsTheTooltipOnOneLine) {
    EXPECT_EQ(tray::accessibility_label("Vellumix: microphone on\nMic too quiet"),
              "Vellumix: microphone on, Mic too quiet");
}

// The switch to the large image happens at 1.5 inclusive: 1.5 gives 44, while 1.25 still gives 22.
// An unknown scale is treated like a high one.
TEST(TrayImages, LargeImagesFromScaleOneAndAHalfOrWithoutAMonitor) {
    EXPECT_EQ(tray::image_size(1.5), 44);
    EXPECT_EQ(tray::image_size(1.25), 22);
    EXPECT_EQ(tray::image_size(1.0), 22);
    EXPECT_EQ(tray::image_size(std::nullopt), 44);
    EXPECT_FALSE(tray::is_template(TrayIconKind::Recording));
    EXPECT_FALSE(tray::is_template(TrayIconKind::Reconnecting));
    EXPECT_TRUE(tray::is_template(TrayIconKind::Off));
}

// One line per item: the id (or the label of a submenu or "-"), its flags,
// children indented.
void describe(const std::vector<tray::MenuItem>& items, std::string indent, std::string& out) {
    for (const auto& item : items) {
        using Kind = tray::MenuItem::Kind;
        if (item.kind == Kind::Separator) {
            // A separator is finished here, so no label, flag or child can follow its dash.
            out += indent + "-\n";
            continue;
        }
        // A submenu shows its label in brackets and not its id, so these tests don't check submenu
        // ids.
        out += indent + (item.kind == Kind::Submenu ? "[" + item.label + "]" : item.id + " " + item.label);
        if (!item.enabled) out += " disabled";
        // The box is printed for check items even when empty, which tells an unchecked item from
        // one that can't be checked. The mute item, for example, comes out as "mute Mute [x]".
        if (item.kind == Kind::Check) out += item.checked ? " [x]" : " [ ]";
        if (!item.key_equivalent.empty()) out += " " + item.key_equivalent;
        out += "\n";
        // An item without children adds nothing here, which ends the recursion. Each level adds
        // two spaces.
        describe(item.children, indent + "  ", out);
    }
}

std::string menu_of(const TrayState& s) {
    std::string out;
    describe(tray::build_menu(s), "", out);
    return out;
}

// Compares the whole text, so an added, moved or relabelled item fails the test.
TEST(TrayMenu, WithAProcessingStateOffersTheSwitchAndBothSubmenus) {
    auto s = engine(EngineState::Running);
    s.master_muted = true;
    s.room_line = "Room: 2 people";
    // The second preset is named like a mode identifier. Its item must become "preset:mode:off",
    // distinct from the "mode:off" item in the other submenu.
    s.presets = {"Calls", "mode:off"};
    s.processing = processing_in(ProcessingMode::AlwaysOn, ProcessingPhase::On, "Always · running");
    // Has to follow the assignment above, which replaces the whole processing state and would
    // discard a quality set earlier.
    s.processing->info.quality = processing::Quality::Max;
    EXPECT_EQ(menu_of(s),
              "status Vellumix: Muted · Always · running disabled\n"
              "room Room: 2 people disabled\n"
              "-\n"
              "proc-toggle Turn Off Noise Removal Alt+Cmd+M\n"
              "[When to run]\n"
              "  mode:automatic Only during calls [ ]\n"
              "  mode:alwaysOn Always [x]\n"
              "  mode:off Off [ ]\n"
              "[Noise removal]\n"
              "  quality:eco Light (saves battery) [ ]\n"
              "  quality:max Strong (very noisy rooms) [x]\n"
              "mute Mute [x]\n"
              "[Presets]\n"
              "  preset:Calls Calls\n"
              "  preset:mode:off mode:off\n"
              "-\n"
              "show Open app\n"
              "setup Setup Guide…\n"
              "-\n"
              "quit Quit Vellumix Cmd+Q\n");
}

TEST(TrayMenu, WithoutAProcessingStateOffersStartOrStop) {
    // The first pair is spelled out to give the list its element type; the braced ones after it
    // convert to that type.
    for (const auto& [state, label] : {std::pair{EngineState::Stopped, "Start"},
                                       {EngineState::Failed, "Start"},
                                       {EngineState::Starting, "Stop"},
                                       {EngineState::Running, "Stop"}}) {
        const std::string menu = menu_of(engine(state));
        // The line break directly after the label means that the item must be enabled and carry no
        // key equivalent.
        EXPECT_NE(menu.find(std::string("toggle ") + label + "\n"), std::string::npos) << menu;
        EXPECT_EQ(menu.find("When to run"), std::string::npos);
        EXPECT_EQ(menu.find("Noise removal"), std::string::npos);
        // The two leading spaces require the placeholder to sit inside a submenu.
        EXPECT_NE(menu.find("  no-presets No presets saved disabled\n"), std::string::npos);
    }
}

TEST(TrayMenu, IdentifiersAskForTheirActions) {
    using namespace tray::action;
    EXPECT_TRUE(std::holds_alternative<Mute>(*tray::menu_action("mute")));
    EXPECT_TRUE(std::holds_alternative<ProcToggle>(*tray::menu_action("proc-toggle")));
    EXPECT_EQ(std::get<Mode>(*tray::menu_action("mode:alwaysOn")).mode, ProcessingMode::AlwaysOn);
    EXPECT_EQ(std::get<Quality>(*tray::menu_action("quality:eco")).quality, processing::Quality::Eco);
    // A preset's name is everything after the prefix, even one that looks
    // like another identifier.
    EXPECT_EQ(std::get<Preset>(*tray::menu_action("preset:mode:off")).name, "mode:off");
    // Spaces and punctuation in a preset's name must survive unchanged, or the action would name a
    // different preset.
    EXPECT_EQ(std::get<Preset>(*tray::menu_action("preset: Late, night! ")).name, " Late, night! ");
    // Covers display-only items, wrong case, a prefix without a value, empty text and a trailing
    // space. Matching is exact, with no trimming.
    for (const char* unknown : {"status", "no-presets", "Mute", "mode:", "", "quit "})
        EXPECT_FALSE(tray::menu_action(unknown).has_value()) << unknown;
}

}  // namespace
