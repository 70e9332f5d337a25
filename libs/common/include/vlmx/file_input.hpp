// Reading the small files a person may have replaced or edited (settings,
// presets, preferences): never blocking on something that is not a file and
// never reading more than a bound into memory.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vlmx {

// Settings, presets and preferences are a few kilobytes; anything this large
// is not one of them.
inline constexpr std::size_t kMaxSmallFileBytes = 1 << 20;

// The errors of read_regular_file beyond the system's own.
enum class FileInputErrc { NotRegular = 1, TooLarge };
const std::error_category& file_input_category();
std::error_code make_error_code(FileInputErrc code);

// The whole file at `path`. Opened without blocking (a FIFO or a device in
// its place answers at once) and refused unless it is a regular file of at
// most `max_bytes`.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// Moves an unreadable file out of the way so that it is not overwritten:
// to "<path>.bak", or to "<path>.bak.1" when a ".bak" is already kept, so the
// oldest copy survives and at most two are kept. Gives where it went.
std::expected<std::filesystem::path, std::error_code> keep_as_backup(const std::filesystem::path& path);

// The names keep_as_backup may use, for whoever removes everything.
std::filesystem::path backup_path(const std::filesystem::path& path, int index);

}  // namespace vlmx

template <>
struct std::is_error_code_enum<vlmx::FileInputErrc> : std::true_type {};
