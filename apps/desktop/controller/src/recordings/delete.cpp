// Deleting takes from the recordings folders.
#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <system_error>

#include "controller/recordings/folder.hpp"

namespace recordings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotOurs = "That is not a recording of Vellumix.";
constexpr const char* kNotFound = "That recording was not found. It may already be deleted.";

// A removal that failed part-way: its text and the files it removed before.
struct PartialDelete {
    std::string text;
    // Full paths already unlinked when the failure came; they cannot be brought back, so the
    // caller has to report them.
    std::vector<std::string> removed;
};

// Tries both tracks and skips one that is absent, since a take may have been recorded with a
// single track. An empty result therefore means that nothing was found, and the callers turn it
// into kNotFound.
std::expected<std::vector<std::string>, PartialDelete> remove_take_files(const fs::path& folder,
                                                                         std::string_view id) {
    std::vector<std::string> removed;
    for (std::string_view track : {kOriginal, kProcessed}) {
        const fs::path path = folder / file_name(id, track);
        struct stat st {};
        // lstat does not follow links, so a symbolic link or a folder that bears a take's name is
        // left alone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) != 0) {
            return std::unexpected(PartialDelete{
                fmt::format("Could not delete {}: {}", path.string(), std::system_category().message(errno)),
                std::move(removed)});
        }
        removed.push_back(path.string());
    }
    return removed;
}

// rmdir refuses a folder that still holds anything, so foreign files keep their folder in place.
bool remove_empty_folder(const fs::path& folder) { return ::rmdir(folder.c_str()) == 0; }

}  // namespace

std::expected<std::vector<std::string>, std::string> delete_take(const fs::path& folder,
                                                                 std::string_view id) {
    // Checked before a path is built from the id: a stamp holds only digits and dashes, so it
    // cannot contain a slash or ".." and lead out of the folder.
    if (!is_stamp(id)) return std::unexpected(std::string(kNotOurs));
    auto removed = remove_take_files(folder, id);
    if (!removed) return std::unexpected(std::move(removed.error().text));
    if (removed->empty()) return std::unexpected(std::string(kNotFound));
    return std::move(*removed);
}

// A file that cannot be removed is reported with what was removed before
// it, rather than passed off as deleted or as not found.
std::expected<std::vector<std::string>, std::string> delete_take_all(const fs::path& recordings_dir,
                                                                     std::string_view id) {
    // The same check as in delete_take, needed here because this method calls remove_take_files
    // directly.
    if (!is_stamp(id)) return std::unexpected(std::string(kNotOurs));
    std::vector<fs::path> folders{recordings_dir};
    if (auto legacy = legacy_dir_for(recordings_dir)) folders.push_back(*legacy);
    std::vector<std::string> removed;
    for (const auto& folder : folders) {
        auto done = remove_take_files(folder, id);
        if (!done) {
            // Files from an earlier folder come first, then those removed in the folder that
            // failed. With a and b gone, the text ends in " (already deleted: a, b)"; with none
            // gone, nothing is added.
            removed.insert(removed.end(), done.error().removed.begin(), done.error().removed.end());
            std::string text = std::move(done.error().text);
            for (std::size_t i = 0; i < removed.size(); ++i) {
                text += (i == 0 ? " (already deleted: " : ", ") + removed[i];
            }
            if (!removed.empty()) text += ")";
            return std::unexpected(std::move(text));
        }
        removed.insert(removed.end(), done->begin(), done->end());
    }
    if (removed.empty()) return std::unexpected(std::string(kNotFound));
    return removed;
}

// Goes through list, so only files recognised as takes are removed. The result counts files, not
// takes: a take with both tracks adds 2. The first failure ends the run, and what was deleted
// before it stays deleted.
std::expected<std::uint64_t, std::string> delete_all(const fs::path& recordings_dir) {
    std::vector<fs::path> folders{recordings_dir};
    if (auto legacy = legacy_dir_for(recordings_dir)) folders.push_back(*legacy);
    std::uint64_t total = 0;
    for (const auto& folder : folders) {
        for (const auto& take : list(folder)) {
            auto removed = delete_take(folder, take.id);
            if (!removed) return std::unexpected(std::move(removed.error()));
            total += removed->size();
        }
        // The parent is tried only once the folder itself is gone, as it could not be empty
        // before.
        if (!remove_empty_folder(folder)) continue;
        const fs::path parent = folder.parent_path();
        // The name test protects the parent of a folder the user chose: for /home/me/Music/takes,
        // Music stays even if it is now empty.
        if (parent.filename() == "Vellumix" || parent.filename() == "Loomtone") remove_empty_folder(parent);
    }
    return total;
}

}  // namespace recordings
