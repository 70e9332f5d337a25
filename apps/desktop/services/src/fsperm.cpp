/*
 * Tightens permissions on a best-effort basis: failures to create or change an entry are logged,
 * and the callers get no result to test. Both folder functions end in set_mode, which skips
 * entries that already have the right bits.
 */
#include "services/fsperm.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "vlmx/log.hpp"
#include "vlmx/private_folders.hpp"

namespace fsperm {

void set_mode(const std::filesystem::path& path, mode_t bits) {
    struct stat status {};
    // A path that is missing or cannot be examined is passed over without a warning.
    if (::stat(path.c_str(), &status) != 0) return;
    // The mask keeps the set-id and sticky bits in the comparison, so 02700 does not count as
    // 0700.
    if ((status.st_mode & 07777) == bits) return;
    while (::chmod(path.c_str(), bits) != 0) {
        if (errno == EINTR) continue;
        vlmx::log::warn(log_source, "could not restrict {}: {}", path.string(),
                        std::system_category().message(errno));
        return;
    }
}

void restrict_dir(const std::filesystem::path& path, bool create) {
    if (create) {
        if (const auto error = vlmx::create_private_folders(path)) {
            vlmx::log::warn(log_source, "could not create {}: {}", path.string(), error.message());
            return;
        }
    }
    set_mode(path, 0700);
}

void restrict_tree(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return;
    // Comes before the listing, since the owner needs read and search permission to walk the
    // folder.
    set_mode(path, 0700);
    std::filesystem::directory_iterator entries(path, error);
    if (error) return;
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return;
        std::error_code type_error;
        const auto status = entries->symlink_status(type_error);
        if (type_error) continue;
        switch (status.type()) {
            case std::filesystem::file_type::directory:
                restrict_tree(entries->path());
                break;
            case std::filesystem::file_type::symlink:
                // set_mode follows links, so calling it here would change a target that may lie
                // outside the tree.
                break;
            default:
                set_mode(entries->path(), 0600);
                break;
        }
    }
}

}  // namespace fsperm
