// Whole-file reads and crash-safe whole-file writes for the small files the
// shell keeps (preferences, the login item, migrated copies).
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace files {

// The whole content of `path`, which must be a regular file (anything else
// is refused at once, never waited for).
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// The temporary file that `write_atomically` writes before it renames.
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that a crash at any moment leaves either
// the old file or the new one, never a partial one: the bytes go to a fresh
// temporary file (created exclusively, never through a link, with `mode`
// from the start), are forced to the disk, renamed over `path`, and the
// folder is forced to the disk too. On failure `path` is unchanged and no
// temporary file is left; the error is the system's text.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode);

}  // namespace files
