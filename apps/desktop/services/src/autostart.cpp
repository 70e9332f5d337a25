/*
 * Decides at start-up whether the engine may start by itself and on which output. The run first
 * fills in a missing output from the ranked device list, then, if the preference allows it, checks
 * the chosen output against a fresh listing and starts the controller. Whatever stops the start
 * becomes a note in the preferences store instead of an error. Settings are parsed anew from the
 * controller's state at each step, so a local copy has no effect until it is handed to
 * update_settings.
 */
#include "services/autostart.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "audio_core/device_names.hpp"
#include "controller/core/controller.hpp"
#include "controller/devices/checks.hpp"
#include "controller/devices/source.hpp"
#include "services/prefs.hpp"
#include "session/settings_json.hpp"
#include "vlmx/text.hpp"

namespace startup {

namespace {

// Folds only A to Z; bytes of non-ASCII letters must match exactly, so "É" and "é" differ.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The chosen text may be an id, matched exactly, or a name, matched without ASCII case. The first
// row that fits either way wins, and the pointer is valid only as long as `devices`.
const devices::DeviceInfo* find_output(const devices::Devices& devices, std::string_view chosen) {
    for (const auto& row : devices.outputs) {
        if (row.id == chosen || equals_ignoring_ascii_case(row.name, chosen)) return &row;
    }
    return nullptr;
}

std::expected<session::settings::Settings, std::string> current_settings(controller::Controller& controller) {
    auto settings = session::settings::settings_from_text(controller.app_state().settings_json);
    if (!settings) return std::unexpected(settings.error().text());
    return std::move(*settings);
}

}  // namespace

std::string speaker_refusal(std::string_view name) {
    return fmt::format(
        "The output \"{}\" is a speaker, so the microphone was not started automatically (it could cause "
        "feedback). Choose headphones or a virtual microphone, then press Start.",
        name);
}

std::string note_text(std::string_view reason) {
    return fmt::format("Not started automatically. {}", reason);
}

// Ranks an output as a default, lower being better; none means it is never picked automatically.
// "BlackHole 2ch" gets 3 and "BlackHole 16ch" gets 4, while ordinary headphones get none and are
// left for the user to choose.
std::optional<std::uint8_t> pick_default_output(const devices::DeviceInfo& row) {
    if (devices::is_own_output(row.id, row.name) || row.id == devices::kSimulatedOutputId) return 0;
    const std::string lower = vlmx::to_lower(row.name);
    static const std::string virtual_mic = vlmx::to_lower("Vellumix Microphone");
    // Must come before the prefix test below, which would otherwise give this name a score of 2.
    if (lower == virtual_mic) return std::nullopt;
    if (lower == "vellumix") return 1;
    if (lower.starts_with("vellumix")) return 2;
    if (lower.find("blackhole 2ch") != std::string::npos) return 3;
    if (lower.find("blackhole") != std::string::npos) return 4;
    return std::nullopt;
}

std::optional<devices::DeviceInfo> best_default_output(const devices::Devices& devices) {
    const devices::DeviceInfo* best = nullptr;
    std::uint8_t best_score = 0;
    for (const auto& row : devices.outputs) {
        const auto score = pick_default_output(row);
        if (!score) continue;
        // The strict comparison keeps the earlier row when two scores are equal.
        if (!best || *score < best_score) {
            best = &row;
            best_score = *score;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::string> auto_start_refusal(const std::optional<std::string>& output_device,
                                              const devices::Devices& devices) {
    if (!output_device) return std::string(kNoOutputChosen);
    const auto* row = find_output(devices, *output_device);
    if (!row) return std::string(kOutputNotConnected);
    // Tests the listed row's name, because the chosen text may be an id that says nothing about
    // the kind of device.
    if (audio_core::device_names::is_loudspeaker_output(row->name)) return speaker_refusal(row->name);
    return std::nullopt;
}

// True only when an output was written to the settings; false when one was already chosen or no
// listed device qualifies. Devices are not listed at all in the first case.
std::expected<bool, std::string> ensure_default_output(controller::Controller& controller) {
    auto before = current_settings(controller);
    if (!before) return std::unexpected(before.error());
    if (before->output_device) return false;
    auto listed = controller.config().devices->list();
    if (!listed) return std::unexpected(listed.error());
    const auto best = best_default_output(*listed);
    if (!best) return false;
    // Read again: edits made while the listing ran are kept, and an output
    // chosen meanwhile wins.
    auto settings = current_settings(controller);
    if (!settings) return std::unexpected(settings.error());
    if (settings->output_device) return false;
    settings->output_device = best->id;
    auto updated = controller.update_settings(std::move(*settings));
    if (!updated) return std::unexpected(updated.error());
    controller.sink()->app_state(controller.app_state());
    return true;
}

std::expected<void, std::string> check_auto_start(controller::Controller& controller) {
    auto settings = current_settings(controller);
    if (!settings) return std::unexpected(settings.error());
    // Answers before the device listing, which is needed only once an output is chosen.
    if (!settings->output_device) return std::unexpected(std::string(kNoOutputChosen));
    auto listed = controller.config().devices->list();
    if (!listed) return std::unexpected(listed.error());
    if (auto refusal = auto_start_refusal(settings->output_device, *listed)) return std::unexpected(*refusal);
    return {};
}

std::optional<std::string> run_auto_start(controller::Controller& controller, prefs::AppPrefsStore& prefs) {
    // Runs even when automatic start is switched off, so a first launch can still get an output. A
    // failure is only printed: the check below then finds the reason that matters to the user.
    if (auto chosen = ensure_default_output(controller); !chosen) {
        std::fputs(fmt::format("could not choose a default output: {}\n", chosen.error()).c_str(), stderr);
    }
    if (!prefs.prefs().auto_start_engine) return std::nullopt;
    std::optional<std::string> reason;
    if (auto allowed = check_auto_start(controller); !allowed) {
        reason = allowed.error();
    } else if (auto started = controller.start_with(std::nullopt); !started) {
        reason = started.error();
    }
    std::optional<std::string> note;
    if (reason) note = note_text(*reason);
    // Also runs after a successful start, where the empty note clears an earlier one.
    prefs.set_note(note);
    controller.sink()->app_state(controller.app_state());
    return note;
}

}  // namespace startup
