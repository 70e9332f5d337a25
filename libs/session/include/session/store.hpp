// Settings on disk: the settings file and the presets folder beside it, each
// preset one file holding a whole settings record. Files are replaced
// atomically, so a crash leaves either the old or the new file. Plain calls
// on the caller's thread; the only shared state is the counter that names
// temporary files.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/error.hpp"
#include "session/settings.hpp"

namespace session::store {

using error::SessionError;

// Replaces `target` with `bytes`: a new 0600 temporary file in the same
// folder (creating the folder and its ancestors), written, flushed to the
// storage device, renamed over the target, then the folder flushed. A
// failure before the rename leaves the old target and no temporary file.
std::expected<void, SessionError> write_atomic(const std::filesystem::path& target,
                                               std::span<const char> bytes);

// Removes the temporary files of write_atomic in `folder` that a process
// killed between writing and renaming left behind: those of a process that
// no longer runs, and any older than an hour (no save takes that long). A
// temporary of a save still running stays. Failures are ignored: a file
// left is only clutter.
void sweep_stale_temporaries(const std::filesystem::path& folder);

// The record from a settings or preset file: version above 1 refused, then
// version set to 1 and the record clamped (never validated).
std::expected<settings::Settings, SessionError> load_settings(const std::filesystem::path& path);

// As load_settings, but a file that does not exist gives the defaults.
std::expected<settings::Settings, SessionError> load_settings_or_default(const std::filesystem::path& path);

// Writes the record's text and one line feed through write_atomic.
std::expected<void, SessionError> save_settings(const std::filesystem::path& path,
                                                const settings::Settings& settings);

// Longest preset name, in Unicode scalar values.
inline constexpr std::size_t kMaxPresetNameChars = 64;

// The trimmed name, or InvalidPresetName with the first broken rule.
std::expected<std::string, SessionError> validate_preset_name(std::string_view name);

// "preset-" + the escaped name + ".json": lower-case letters, digits, '-'
// and '_' as they are, '+' for a space, '^' before an upper-case letter's
// lower case, "%XX" for any other byte.
std::string file_name(std::string_view name);

// The preset name of a folder entry, when the entry is a preset file written
// in exactly the form file_name gives.
std::optional<std::string> decode_file_name(std::string_view entry);

// The presets folder. Names keep their case; lookups ignore it.
class PresetStore {
public:
    // Sweeps the stale temporary files an interrupted save left.
    explicit PresetStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // Every preset name, sorted by lower-case form, then by bytes. A missing
    // folder lists nothing.
    std::expected<std::vector<std::string>, SessionError> list() const;
    // The stored spelling of `name` (any letter case), if there is one.
    std::expected<std::optional<std::string>, SessionError> find(std::string_view name) const;
    std::expected<settings::Settings, SessionError> load(std::string_view name) const;
    // Writes the new spelling's file first, then removes an old spelling
    // that differs only in letter case.
    std::expected<void, SessionError> save(std::string_view name, const settings::Settings& settings) const;
    // `delete` is a keyword here.
    std::expected<void, SessionError> remove(std::string_view name) const;

private:
    std::filesystem::path folder_;
};

}  // namespace session::store
