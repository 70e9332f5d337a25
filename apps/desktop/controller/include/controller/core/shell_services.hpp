// What the controller needs of the application shell, as interfaces the
// shell implements: restricting the modes of the files it writes, and the
// preference that remembers the input replaced as the system default.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace controller {

class FilePermissions {
public:
    virtual ~FilePermissions() = default;
    // Sets the mode of `path` when it exists; a failure is only logged.
    virtual void set_mode(const std::filesystem::path& path, std::filesystem::perms mode) = 0;
    // Folders 0700 and files 0600 under `folder` (itself included).
    virtual void restrict_tree(const std::filesystem::path& folder) = 0;
};

// The system default input that was there before the virtual microphone
// was made the default (the key previousDefaultInput of the preferences).
struct RememberedInput {
    std::string uid;
    std::string name;
    friend bool operator==(const RememberedInput&, const RememberedInput&) = default;
};

class PreviousInputPrefs {
public:
    virtual ~PreviousInputPrefs() = default;
    virtual std::optional<RememberedInput> previous_default_input() const = 0;
    // Saved at once; the error is the preferences store's text.
    virtual std::expected<void, std::string> set_previous_default_input(
        std::optional<RememberedInput> input) = 0;
};

}  // namespace controller
