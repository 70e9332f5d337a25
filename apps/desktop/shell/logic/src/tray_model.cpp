/*
 * Turns one snapshot of the tray state into everything the tray shows: icon, tooltip, window
 * title, status line and menu. The functions keep no state of their own, so each result depends on
 * the snapshot alone. They share small helpers that decide when an output problem counts and which
 * running condition wins, which keeps the icon and the texts in step. The way back is by string
 * id: the menu builder writes ids into the items, and the last function turns a clicked id into a
 * typed action, so both must change together.
 */
#include "shell/tray_model.hpp"

#include <fmt/format.h>

namespace tray {

namespace {

using api::EngineState;
using controller::TrayState;
using processing::ProcessingPhase;

// An output problem is ignored while processing is in its Off phase. Without any processing state,
// the problem alone decides.
bool output_issue_counts(const TrayState& s) {
    return s.output_issue.has_value() && (!s.processing || s.processing->phase != ProcessingPhase::Off);
}

// The flags count only while the engine runs, so a mute set on a stopped engine does not produce a
// mark.
bool running_with_mark(const TrayState& s) {
    return s.state == EngineState::Running && (s.reconnecting || s.recording || s.master_muted);
}

// The running engine's word: reconnecting, recording, muted, in that order.
std::string_view running_word(const TrayState& s) {
    if (s.reconnecting) return "Reconnecting…";
    if (s.recording) return "Recording";
    if (s.master_muted) return "Muted";
    return "Running";
}

std::string base_description(const TrayState& s) {
    switch (s.state) {
        case EngineState::Stopped:
            return "microphone off";
        case EngineState::Starting:
            return "starting the microphone";
        case EngineState::Running:
            if (s.reconnecting) return "reconnecting to the microphone";
            if (s.recording) return "microphone on, recording";
            if (s.master_muted) return "microphone on, muted";
            return "microphone on";
        case EngineState::Failed:
            return "microphone off, the engine stopped after an error";
    }
    // Reached for a state value that none of the cases names, and worded like a stopped engine.
    return "microphone off";
}

// Separators and submenus pass an empty id, so only plain and check items carry one that can be
// mapped to an action.
MenuItem make(MenuItem::Kind kind, std::string id, std::string label) {
    MenuItem made;
    made.kind = kind;
    made.id = std::move(id);
    made.label = std::move(label);
    return made;
}

MenuItem item(std::string id, std::string label, bool enabled = true) {
    MenuItem made = make(MenuItem::Kind::Item, std::move(id), std::move(label));
    made.enabled = enabled;
    return made;
}

MenuItem check(std::string id, std::string label, bool checked) {
    MenuItem made = make(MenuItem::Kind::Check, std::move(id), std::move(label));
    made.checked = checked;
    return made;
}

MenuItem separator() { return make(MenuItem::Kind::Separator, "", ""); }

MenuItem submenu(std::string label, std::vector<MenuItem> children) {
    MenuItem made = make(MenuItem::Kind::Submenu, "", std::move(label));
    made.children = std::move(children);
    return made;
}

}  // namespace

// The order of the checks is the priority: a muted engine that is also recording shows Recording.
// Starting returns at once, before any warning is looked at.
TrayIconKind icon_kind(const TrayState& s) {
    switch (s.state) {
        case EngineState::Starting:
            return TrayIconKind::Running;
        case EngineState::Running:
            if (s.reconnecting) return TrayIconKind::Reconnecting;
            if (s.recording) return TrayIconKind::Recording;
            if (s.master_muted) return TrayIconKind::Muted;
            // Placed after the mute check, so a muted microphone shows Muted and not Attention for
            // a level or call app warning.
            if (s.mic_warning != api::MicLevel::None || s.call_app != api::CallAppProblem::None)
                return TrayIconKind::Attention;
            if (output_issue_counts(s)) return TrayIconKind::Attention;
            return TrayIconKind::Running;
        case EngineState::Stopped:
        case EngineState::Failed:
            break;
    }
    // Stopped and Failed both arrive here, and Failed has no icon of its own. The output problem
    // is tested first, so it also wins over Waiting.
    if (output_issue_counts(s)) return TrayIconKind::Attention;
    if (!s.processing) return TrayIconKind::Idle;
    if (s.processing->phase == ProcessingPhase::Off) return TrayIconKind::Off;
    if (s.processing->phase == ProcessingPhase::Sleeping) return TrayIconKind::Waiting;
    return TrayIconKind::Idle;
}

// Works by exclusion: a newly added icon kind counts as a template unless it is named here.
bool is_template(TrayIconKind kind) {
    return kind != TrayIconKind::Recording && kind != TrayIconKind::Reconnecting;
}

// The conditional binds more loosely than the or, so an unknown scale takes the larger image. A
// scale of 1.25 gives 22, and 1.5 gives 44.
int image_size(std::optional<double> primary_scale) {
    return !primary_scale || *primary_scale >= 1.5 ? 44 : 22;
}

// Combines the engine's wording with the processing line. Stopped and Starting show the processing
// line alone, while Failed and the marked running states keep the engine's wording in front. With
// a line of "X", a recording engine gives "microphone on, recording, X" and an unmarked one gives
// "microphone on, X".
std::string state_description(const TrayState& s) {
    std::string base = base_description(s);
    if (!s.processing) return base;
    const std::string& line = s.processing->status_line;
    if (s.state == EngineState::Stopped || s.state == EngineState::Starting) return line;
    if (s.state == EngineState::Running && !running_with_mark(s))
        return fmt::format("microphone on, {}", line);
    return fmt::format("{}, {}", base, line);
}

std::string tooltip(const TrayState& s) {
    std::string text = fmt::format("{}: {}", kProductName, state_description(s));
    if (s.room_line) text += "\n" + *s.room_line;
    // This check also proves that the output issue is present, which the dereference below relies
    // on. It sits outside the mute condition, so the line appears for a muted engine too.
    if (output_issue_counts(s))
        text += fmt::format("\nCall apps can’t hear you: the output is {}", s.output_issue->device_name);
    // A muted microphone is expected to be silent, so these hints are left out then. The call app
    // hint and one level hint can appear together, each on its own line.
    if (s.state == EngineState::Running && !s.master_muted) {
        if (s.call_app != api::CallAppProblem::None) text += "\nYour call app can’t hear you";
        if (s.mic_warning == api::MicLevel::Quiet) text += "\nMic too quiet";
        if (s.mic_warning == api::MicLevel::Loud) text += "\nMic too loud";
    }
    return text;
}

// Replaces each line break so that the tooltip reads as one sentence: "A: B\nMic too quiet"
// becomes "A: B, Mic too quiet". Going byte by byte keeps multibyte characters whole, since no
// byte inside a UTF-8 sequence equals a line break.
std::string accessibility_label(std::string_view tooltip) {
    std::string label;
    for (const char c : tooltip) {
        if (c == '\n') {
            label += ", ";
        } else {
            label += c;
        }
    }
    return label;
}

// Mute does not change the title, unlike the icon and the status line. A failed engine gets the
// bare product name, the same as a stopped one.
std::string window_title(const TrayState& s) {
    switch (s.state) {
        case EngineState::Starting:
            return fmt::format("{} — Starting", kProductName);
        case EngineState::Running:
            if (s.reconnecting) return fmt::format("{} — Reconnecting", kProductName);
            if (s.recording) return fmt::format("● Recording — {}", kProductName);
            return fmt::format("{} — Running", kProductName);
        case EngineState::Stopped:
        case EngineState::Failed:
            break;
    }
    return std::string(kProductName);
}

// With processing present, its own line is the text, and the engine adds a word only for a marked
// running state. Starting and Failed are therefore named only when there is no processing state.
std::string status_line(const TrayState& s) {
    if (s.processing) {
        if (running_with_mark(s))
            return fmt::format("{}: {} · {}", kProductName, running_word(s), s.processing->status_line);
        return fmt::format("{}: {}", kProductName, s.processing->status_line);
    }
    std::string_view word = "Stopped";
    if (s.state == EngineState::Starting) word = "Starting…";
    if (s.state == EngineState::Failed) word = "Failed";
    if (s.state == EngineState::Running) word = running_word(s);
    return fmt::format("{}: {}", kProductName, word);
}

MenuItem quality_submenu(const processing::ProcessingState& p) {
    using processing::Quality;
    return submenu("Noise removal",
                   {check("quality:eco", "Light (saves battery)", p.info.quality == Quality::Eco),
                    check("quality:max", "Strong (very noisy rooms)", p.info.quality == Quality::Max)});
}

// Builds the whole menu anew from the snapshot, so check marks and labels cannot lag behind it.
// The rows for status, room and missing presets are disabled, and their ids have no action.
std::vector<MenuItem> build_menu(const TrayState& s) {
    std::vector<MenuItem> menu;
    menu.push_back(item("status", status_line(s), false));
    if (s.room_line) menu.push_back(item("room", *s.room_line, false));
    menu.push_back(separator());
    if (s.processing) {
        using processing::ProcessingMode;
        const auto& p = *s.processing;
        // The label offers the opposite of the current state, and one id serves both directions.
        MenuItem toggle = item("proc-toggle", p.on ? "Turn Off Noise Removal" : "Turn On Noise Removal");
        toggle.key_equivalent = p.info.shortcut;
        menu.push_back(std::move(toggle));
        // All three marks compare against the same mode, so at most one is set.
        menu.push_back(
            submenu("When to run",
                    {check("mode:automatic", "Only during calls", p.info.mode == ProcessingMode::Automatic),
                     check("mode:alwaysOn", "Always", p.info.mode == ProcessingMode::AlwaysOn),
                     check("mode:off", "Off", p.info.mode == ProcessingMode::Off)}));
        menu.push_back(quality_submenu(p));
    } else {
        // Starting counts as active, so a start that is still under way can be stopped from the
        // menu.
        const bool active = s.state == EngineState::Starting || s.state == EngineState::Running;
        menu.push_back(item("toggle", active ? "Stop" : "Start"));
    }
    menu.push_back(check("mute", "Mute", s.master_muted));
    std::vector<MenuItem> presets;
    // The prefix keeps user-chosen names apart from the fixed ids: a preset called "quit" becomes
    // "preset:quit" and does not close the app.
    for (const auto& name : s.presets) presets.push_back(item("preset:" + name, name));
    if (presets.empty()) presets.push_back(item("no-presets", "No presets saved", false));
    menu.push_back(submenu("Presets", std::move(presets)));
    menu.push_back(separator());
    menu.push_back(item("show", "Open app"));
    menu.push_back(item("setup", "Setup Guide…"));
    menu.push_back(separator());
    MenuItem quit = item("quit", fmt::format("Quit {}", kProductName));
    quit.key_equivalent = "Cmd+Q";
    menu.push_back(std::move(quit));
    return menu;
}

std::optional<MenuAction> menu_action(std::string_view id) {
    using processing::ProcessingMode;
    using processing::Quality;
    // The prefix is 7 characters long and the rest is taken as it stands, so "preset:a:b" yields
    // the name "a:b".
    if (id.starts_with("preset:")) return action::Preset{std::string(id.substr(7))};
    if (id == "show") return action::Show{};
    if (id == "quit") return action::Quit{};
    if (id == "setup") return action::Setup{};
    if (id == "toggle") return action::Toggle{};
    if (id == "mute") return action::Mute{};
    if (id == "proc-toggle") return action::ProcToggle{};
    if (id == "mode:automatic") return action::Mode{ProcessingMode::Automatic};
    if (id == "mode:alwaysOn") return action::Mode{ProcessingMode::AlwaysOn};
    if (id == "mode:off") return action::Mode{ProcessingMode::Off};
    if (id == "quality:eco") return action::Quality{Quality::Eco};
    if (id == "quality:max") return action::Quality{Quality::Max};
    // An id without an action, such as "status" or "no-presets", ends here, and the caller must
    // handle the empty result.
    return std::nullopt;
}

}  // namespace tray
