/*
 * Finds an installed copy of one desktop application by its desktop entry file and opens it.
 * entry_folders builds two folder lists from the environment, find_zoom searches them in order,
 * and both detect and open_zoom rely on that search. The list that gave the hit also decides the
 * launch command, carried in the entry as on_data_path. No result is kept between calls, so an
 * application installed later is found by the next call.
 */
#include "setup_audio/setupapps.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "services/run_env.hpp"
#include "vlmx/text.hpp"

namespace setupapps {

namespace {

// The entries Zoom's packages install: the vendor's package, Flathub's and
// the snap's.
constexpr std::string_view kZoomEntries[] = {"Zoom", "zoom", "us.zoom.Zoom", "zoom-client_zoom-client"};

// Unset, empty and relative values all count as missing, so the caller falls back to its default.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* text = run_env::value(name);
    if (!text || !*text) return std::nullopt;
    std::filesystem::path path(text);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// Empty and relative pieces are dropped: "/a::b:/c" gives "/a" and "/c". The order is kept, since
// it decides which folder is searched first.
std::vector<std::filesystem::path> split_dirs(std::string_view text) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(':', start);
        const auto piece =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty() && piece.front() == '/') out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The error_code form answers false for a missing or unreadable path instead of throwing.
bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

// The user's own folder goes before the system ones in both lists, so a user's entry wins. With
// neither XDG_DATA_HOME nor HOME usable, the user's folders are simply left out.
EntryFolders entry_folders() {
    EntryFolders folders;
    const auto home = env_path("HOME");
    std::optional<std::filesystem::path> data_home = env_path("XDG_DATA_HOME");
    if (!data_home && home) data_home = *home / ".local/share";
    if (data_home) folders.data.push_back(*data_home / "applications");
    const char* dirs = run_env::value("XDG_DATA_DIRS");
    auto data_dirs = split_dirs(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    for (const auto& dir : data_dirs) folders.data.push_back(dir / "applications");
    if (data_home) folders.flatpak.push_back(*data_home / "flatpak/exports/share/applications");
    folders.flatpak.emplace_back("/var/lib/flatpak/exports/share/applications");
    return folders;
}

// Folder order counts before id order: the last id in the first folder beats the first id in the
// second.
std::optional<Entry> find_zoom(const EntryFolders& folders) {
    for (const auto& folder : folders.data) {
        for (const auto id : kZoomEntries) {
            auto path = folder / (std::string(id) + ".desktop");
            if (is_file(path)) return Entry{std::string(id), path, true};
        }
    }
    // Reached only when no data folder had an entry. The false in the result makes open_zoom start
    // the application through flatpak instead of gtk-launch.
    for (const auto& folder : folders.flatpak) {
        auto path = folder / (std::string(kZoomFlatpakId) + ".desktop");
        if (is_file(path)) return Entry{std::string(kZoomFlatpakId), path, false};
    }
    return std::nullopt;
}

bool detect(bool simulated, bool checks, const EntryFolders& folders) {
    if (simulated || !checks) return false;
    return find_zoom(folders).has_value();
}

std::expected<void, std::string> open_zoom(bool simulated, bool checks,
                                           const virtual_mic::runner::CommandRunner& runner,
                                           const EntryFolders& folders) {
    if (simulated) return std::unexpected(std::string("Zoom is not opened while the devices are simulated."));
    // With checks off nothing is looked up, and the answer is the same as for an application that
    // is not installed.
    std::optional<Entry> entry = checks ? find_zoom(folders) : std::nullopt;
    if (!entry) return std::unexpected(std::string("Zoom is not installed on this computer."));
    // gtk-launch starts the application and returns; `flatpak run` stays with
    // the application, so it gets a session of its own (setsid -f returns at
    // once) and outlives the runner's time limit.
    auto ran = entry->on_data_path ? runner.run("gtk-launch", {entry->id})
                                   : runner.run("setsid", {"-f", "flatpak", "run", entry->id});
    if (!ran) return std::unexpected(fmt::format("Could not open Zoom: {}", ran.error().message()));
    // The command ran but reported failure, so its own error output becomes the reason; the case
    // above is a command that could not be run.
    if (ran->code != 0)
        return std::unexpected(fmt::format("Could not open Zoom: {}", vlmx::trim_white_space(ran->stderr)));
    return {};
}

}  // namespace setupapps
