// The first-launch migration from the former product: when the configuration
// folder holds nothing of ours yet, the former product's presets, settings
// and preferences are copied from its sibling folder "dev.local.loomtone",
// with the identifiers and device names that named it rewritten, and a
// marker is left so that it happens once. The former folder is never changed.
// Runs once on the main thread at start-up, before anything else touches the
// configuration folder.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace migrate {

inline constexpr std::string_view former_id = "dev.local.loomtone";
inline constexpr std::string_view former_name = "Loomtone";
inline constexpr std::string_view marker_name = ".migrated-from-loomtone";
// Present while a copy is under way: a copy that was cut short resumes at
// the next start instead of being taken for the user's own files.
inline constexpr std::string_view in_progress_name = ".migrating-from-loomtone";

struct Report {
    std::vector<std::string> copied;  // "presets", "settings.json", "app-prefs.json", in copy order
    std::size_t rewritten = 0;        // texts changed over all copied JSON files
    bool migrated = false;            // the copy ran to its end and the marker was written
    bool login_item = false;          // the former login item was taken over
    std::vector<std::string> warnings;
};

Report run_first_launch(const std::filesystem::path& config_dir,
                        const std::optional<std::filesystem::path>& home);

// The former product's folder beside `config_dir`, or none.
std::optional<std::filesystem::path> legacy_config_dir(const std::filesystem::path& config_dir);

// The copy; an error text names the step that failed.
std::expected<Report, std::string> migrate_config(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& former_dir);

// Copies a folder recursively (links and special files skipped), rewriting
// "*.json" files when asked. With `keep_existing`, files already at the
// destination are left as they are. The count of changed texts.
std::expected<std::size_t, std::string> copy_dir(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination, bool rewrite,
                                                 bool keep_existing = false);

// Copies a JSON file rewritten and pretty-printed with sorted keys; a file
// that does not parse is copied byte for byte. The count of changed texts.
std::expected<std::size_t, std::string> copy_json(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

// Rewrites every text of `value` in place; the count of texts changed.
std::size_t remap_json(nlohmann::json& value);

// The former identifier prefix becomes "com.vellumix." everywhere, and a
// leading former name (any case, as a whole word) becomes "Vellumix"; none
// when nothing changes.
std::optional<std::string> remap_text(std::string_view text);

// Taking over the former product's login item. The former product started
// itself through a macOS launch agent; there is none on this system, so
// nothing is taken over.
bool take_legacy_login_item(const std::filesystem::path& home);

}  // namespace migrate
