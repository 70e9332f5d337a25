// Folders the program makes for its own files are private to the person:
// every folder it creates is 0700 whatever the umask, and folders that
// already exist are left as they are.
#pragma once
#include <filesystem>
#include <system_error>

namespace vlmx {

// Creates `path` and any missing parents, each new one with mode 0700.
// Succeeds when `path` already is a folder.
std::error_code create_private_folders(const std::filesystem::path& path);

}  // namespace vlmx
