/*
 * Makes the virtual microphone the default input and can put the earlier one back. DefaultInput
 * works through a backend that reads and sets the system's default, and through prefs that
 * remember one previous input. The switch saves the current input first and then changes the
 * default; undo reads that record, restores the device and clears the record. The record's
 * presence is what info() reports as undo being available. SimulatedDefaultInput is a backend that
 * keeps its devices and current choice in memory.
 */
#include "controller/devices/defaultinput.hpp"

#include <fmt/format.h>

#include "records/json_writer.hpp"

namespace defaultinput {

namespace {

constexpr std::string_view kVirtualMicName = "Vellumix Microphone";

// The pointer refers into `devices`, so it holds only while that vector is unchanged. With
// duplicate ids the first entry wins.
const InputRef* by_uid(const std::vector<InputRef>& devices, const std::string& uid) {
    for (const auto& d : devices) {
        if (d.uid == uid) return &d;
    }
    return nullptr;
}

}  // namespace

SimulatedDefaultInput::SimulatedDefaultInput(std::vector<InputRef> devices,
                                             std::optional<std::string> current)
    : devices_(std::move(devices)), current_(std::move(current)) {}

std::shared_ptr<SimulatedDefaultInput> SimulatedDefaultInput::standard(std::string virtual_uid) {
    return std::make_shared<SimulatedDefaultInput>(
        std::vector<InputRef>{{"BuiltInMicrophoneDevice", "MacBook Pro Microphone"},
                              {std::move(virtual_uid), std::string(kVirtualMicName)}},
        "BuiltInMicrophoneDevice");
}

Lookup SimulatedDefaultInput::current() {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    // A current id that is not in the device list reads as no default input, not as an error.
    const auto* found = by_uid(devices_, *current_);
    return found ? std::optional<InputRef>(*found) : std::nullopt;
}

Lookup SimulatedDefaultInput::find(const std::string& uid) {
    const auto* found = by_uid(devices_, uid);
    return found ? std::optional<InputRef>(*found) : std::nullopt;
}

// Takes an id without checking it against the list. After set("x") with no such device, current()
// gives nothing.
std::expected<void, std::string> SimulatedDefaultInput::set(const std::string& uid) {
    std::lock_guard lock(mutex_);
    current_ = uid;
    return {};
}

std::string DefaultInputInfo::to_json() const {
    api::JsonWriter w;
    w.begin_object();
    w.key("supported").boolean(supported);
    w.key("currentName").optional_string(current_name);
    w.key("isVirtualMic").boolean(is_virtual_mic);
    w.key("undoAvailable").boolean(undo_available);
    w.key("previousName").optional_string(previous_name);
    w.key("simulated").boolean(simulated);
    w.end_object();
    return w.take();
}

DefaultInput::DefaultInput(std::shared_ptr<DefaultInputBackend> backend,
                           std::shared_ptr<controller::PreviousInputPrefs> prefs, std::string virtual_uid)
    : backend_(std::move(backend)), prefs_(std::move(prefs)), virtual_uid_(std::move(virtual_uid)) {}

DefaultInputInfo DefaultInput::info() {
    auto current = backend_->current();
    // A failed lookup is shown the same way as having no default input: info() has no error to
    // return, so the name stays empty.
    const std::optional<InputRef> now = current ? *current : std::nullopt;
    const auto previous = prefs_->previous_default_input();
    DefaultInputInfo info;
    info.supported = backend_->supported();
    info.simulated = backend_->simulated();
    if (now) {
        info.current_name = now->name;
        info.is_virtual_mic = now->uid == virtual_uid_;
    }
    // Undo availability rests on the saved record alone. Whether that device is still connected is
    // found out in undo().
    info.undo_available = previous.has_value();
    if (previous) info.previous_name = previous->name;
    return info;
}

std::expected<void, std::string> DefaultInput::forget() {
    return prefs_->set_previous_default_input(std::nullopt);
}

std::expected<DefaultInputInfo, std::string> DefaultInput::make_virtual_mic_default() {
    if (!backend_->supported()) {
        return std::unexpected(std::string("Changing the default input is not available on this system."));
    }
    auto current = backend_->current();
    if (!current) return std::unexpected(current.error());
    // Returning here keeps the record from an earlier switch. Going on would save the virtual
    // microphone as its own previous input, and undo() would then lead nowhere.
    if (*current && (*current)->uid == virtual_uid_) return info();
    auto found = backend_->find(virtual_uid_);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
        return std::unexpected(fmt::format(
            "{} was not found, so it cannot be made the default input. Install the virtual microphone first.",
            kVirtualMicName));
    }
    // With no current default this stays empty, and saving it below clears an older record that no
    // longer matches.
    std::optional<controller::RememberedInput> remembered;
    if (*current) remembered = controller::RememberedInput{(*current)->uid, (*current)->name};
    // Saved before the change, so the default is not switched unless the way back has been stored.
    if (auto saved = prefs_->set_previous_default_input(remembered); !saved) {
        return std::unexpected(saved.error());
    }
    // If the switch fails, the record just written is dropped, or undo would be offered for a
    // change that did not happen.
    if (auto changed = backend_->set(virtual_uid_); !changed) {
        (void)forget();
        return std::unexpected(fmt::format("Could not change the default input: {}", changed.error()));
    }
    return info();
}

std::expected<DefaultInputInfo, std::string> DefaultInput::undo() {
    const auto previous = prefs_->previous_default_input();
    if (!previous) return std::unexpected(std::string("There is nothing to undo."));
    auto current = backend_->current();
    if (!current) return std::unexpected(current.error());
    // Someone chose another input after the switch. That choice is left alone and the outdated
    // record is removed, so undo is not offered again.
    if (!*current || (*current)->uid != virtual_uid_) {
        if (auto cleared = forget(); !cleared) return std::unexpected(cleared.error());
        return std::unexpected(
            fmt::format("The default input is no longer {}, so nothing was changed.", kVirtualMicName));
    }
    auto found = backend_->find(previous->uid);
    if (!found) return std::unexpected(found.error());
    // A missing device also ends the undo offer: the record is cleared and the message names the
    // device from the saved name.
    if (!*found) {
        if (auto cleared = forget(); !cleared) return std::unexpected(cleared.error());
        return std::unexpected(
            fmt::format("{} is not connected, so it could not be restored. Choose an input in the desktop's "
                        "sound settings.",
                        previous->name));
    }
    // When restoring fails the record is kept, so undo() can be tried again. It is cleared further
    // down, after the device has been set.
    if (auto restored = backend_->set(previous->uid); !restored) {
        return std::unexpected(fmt::format("Could not restore the default input: {}", restored.error()));
    }
    if (auto cleared = forget(); !cleared) return std::unexpected(cleared.error());
    return info();
}

}  // namespace defaultinput
