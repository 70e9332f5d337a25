// Finding and opening the Zoom call application for the setup guide's
// call-app step. Zoom counts as installed when a desktop entry for it lies in
// the XDG data folders or in Flatpak's exported entries; it is opened by the
// entry's id with gtk-launch, or for a Flatpak entry that the desktop's data
// path does not hold, with `flatpak run` in a session of its own. Programs
// run from argument lists through the command runner, never a shell.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "virtual_mic/runner.hpp"

namespace setupapps {

inline constexpr std::string_view kZoomFlatpakId = "us.zoom.Zoom";

// The folders that hold application entries, in search order.
struct EntryFolders {
    std::vector<std::filesystem::path> data;     // $XDG_DATA_HOME, then $XDG_DATA_DIRS, each + "applications"
    std::vector<std::filesystem::path> flatpak;  // Flatpak's exported entries (user, then system)
};

// From the environment with the XDG defaults (~/.local/share;
// /usr/local/share:/usr/share); relative entries are ignored.
EntryFolders entry_folders();

// A desktop entry found for the application.
struct Entry {
    std::string id;  // the file name without ".desktop"
    std::filesystem::path path;
    bool on_data_path = false;  // in one of the XDG data folders
};

std::optional<Entry> find_zoom(const EntryFolders& folders);

// With `checks` off nothing is looked up and the answer is false.
bool detect(bool simulated, bool checks, const EntryFolders& folders = entry_folders());

// The user's message when Zoom cannot be opened.
std::expected<void, std::string> open_zoom(bool simulated, bool checks,
                                           const virtual_mic::runner::CommandRunner& runner,
                                           const EntryFolders& folders = entry_folders());

}  // namespace setupapps
