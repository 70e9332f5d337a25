// The store of the application's own preferences (`app-prefs.json` in the
// configuration folder): loading, saving and the login item it switches.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "records/prefs.hpp"

namespace prefs {

using Result = std::expected<void, std::string>;

// The system's login item, as the store turns it on and off.
class LoginItems {
public:
    virtual ~LoginItems() = default;
    virtual std::expected<bool, std::string> is_enabled() = 0;
    virtual Result set_enabled(bool enabled) = 0;
};

// Writes the record to `path` (folders created as needed), owner-only.
// Failures read "Could not save the preferences: {}".
Result save(const std::filesystem::path& path, const AppPrefs& record);

// True when any argument is exactly "--autostart" (the login item's start).
bool launched_at_login(std::span<const std::string> arguments);

// The preferences for the whole run, shared by every thread that reads or
// changes them. Each setter saves the whole record while it holds the record
// lock, so writes never interleave; a failed save keeps the change in memory.
// The login item is never called with the record lock held, except by
// apply_login_default.
class AppPrefsStore {
public:
    // Loads the file; never fails (an unreadable file gives the defaults, an
    // unparsable one is moved aside to "{path}.bak" with a line on stderr).
    AppPrefsStore(std::filesystem::path path, std::shared_ptr<LoginItems> login_items);

    const std::filesystem::path& path() const { return path_; }

    AppPrefs prefs() const;
    AppPrefsState state() const;
    // Switches the login item first (a failure changes nothing), then the rest.
    std::expected<AppPrefsState, std::string> update(const PrefsPatch& patch);

    Quality quality() const;
    Result set_quality(Quality quality);
    ProcessingMode processing_mode() const;
    ProcessingMode last_on_mode() const;
    // Stores the mode and, unless it is Off, the last "on" mode too.
    Result set_processing_mode(ProcessingMode mode);
    bool setup_completed() const;
    std::string shortcut() const;
    // Stored exactly as given: normalising is the caller's.
    Result set_shortcut(std::string shortcut);
    std::optional<StoredInput> previous_default_input() const;
    Result set_previous_default_input(std::optional<StoredInput> input);

    // The auto-start note: shown to the user, never saved.
    void set_note(std::optional<std::string> note);

    // The first-run default: turns the login item on once, when allowed.
    void apply_login_default(bool allowed);

    // Login item off, the file and its ".tmp" and ".bak" companions deleted,
    // the record back to the defaults (with the login default marked as
    // applied). Nothing is saved. The first error is returned.
    Result wipe();

private:
    template <typename Change>
    Result change(Change&& change);

    const std::filesystem::path path_;
    const std::shared_ptr<LoginItems> login_items_;
    mutable std::mutex record_lock_;
    AppPrefs record_;
    mutable std::mutex note_lock_;
    std::optional<std::string> note_;
};

}  // namespace prefs
