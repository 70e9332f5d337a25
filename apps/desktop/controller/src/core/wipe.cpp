// Deleting everything the controller keeps about the user: processing stops
// for good, the saver stops without writing, then the settings files, the
// presets and, when asked, the recordings go. Links are removed, never
// followed.
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "controller/core/controller.hpp"
#include "controller/recordings/folder.hpp"

namespace controller {

namespace fs = std::filesystem;

namespace {

// Regular files only: a link, a folder or anything else named like the
// settings file stays.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

std::expected<void, std::string> Controller::delete_all_data(bool delete_recordings) {
    // Refuse starts and changes before stopping, so that none slips in after.
    data_deleted_.store(true);
    (void)stop_impl(false);
    shutting_down_.store(true);
    readiness_->wake_all();
    poke_monitor();
    saver_->stop_discarding();

    std::optional<std::string> first;
    const auto fail = [&first](std::string text) {
        std::fputs(fmt::format("delete all app data: {}\n", text).c_str(), stderr);
        if (!first) first = std::move(text);
    };

    const fs::path& settings = config_.settings_path;
    const fs::path folder = settings.parent_path();
    const std::string name = settings.filename().string();
    if (!folder.empty() && !name.empty()) {
        std::error_code ec;
        std::vector<fs::path> doomed;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().starts_with(name) && is_regular(it->path())) {
                doomed.push_back(it->path());
            }
        }
        for (const auto& path : doomed) {
            std::error_code removed;
            if (!fs::remove(path, removed) && removed) {
                fail(fmt::format("Could not delete the settings: {}", removed.message()));
            }
        }
    }

    std::error_code ec;
    if (fs::symlink_status(config_.presets_dir, ec).type() != fs::file_type::not_found) {
        ec.clear();
        fs::remove_all(config_.presets_dir, ec);
        if (ec) fail(fmt::format("Could not delete the presets: {}", ec.message()));
    }

    if (delete_recordings) {
        auto deleted = delete_recordings_ ? delete_recordings_(config_.recordings_dir)
                                          : recordings::delete_all(config_.recordings_dir);
        if (!deleted) fail(deleted.error());
    }

    {
        std::lock_guard lock(state_mutex_);
        state_.presets.clear();
    }
    if (first) return std::unexpected(*first);
    return {};
}

}  // namespace controller
