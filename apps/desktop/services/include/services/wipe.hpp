// Deleting everything the application stored: what the controller owns
// (settings, presets, optionally recordings), then the preferences, then the
// configuration folder when nothing else is left in it.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "services/prefs.hpp"

namespace wipe {

// What the wipe needs of the controller.
class ControllerData {
public:
    virtual ~ControllerData() = default;
    // Stops processing and deletes the settings files, the presets folder
    // and, when asked, every recording; the first failure's text.
    virtual std::expected<void, std::string> delete_all_data(bool delete_recordings) = 0;
    // The settings file, whose folder is the configuration folder.
    virtual std::filesystem::path settings_path() const = 0;
};

// Every step runs even when an earlier one failed; the first error is the
// one returned. Runs on a command worker thread; takes no lock of its own.
std::expected<void, std::string> delete_all_app_data(ControllerData& controller, prefs::AppPrefsStore& prefs,
                                                     bool delete_recordings);

}  // namespace wipe
