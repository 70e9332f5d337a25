// What the controller needs of the application shell, as an interface the
// shell implements: restricting the modes of the files it writes.
#pragma once
#include <filesystem>

namespace controller {

class FilePermissions {
public:
    virtual ~FilePermissions() = default;
    // Sets the mode of `path` when it exists; a failure is only logged.
    virtual void set_mode(const std::filesystem::path& path, std::filesystem::perms mode) = 0;
    // Folders 0700 and files 0600 under `folder` (itself included).
    virtual void restrict_tree(const std::filesystem::path& folder) = 0;
};

}  // namespace controller
