/*
 * Collects the missing folders up to the nearest existing one, then creates them, stopping at the
 * first failure.
 */
#include "vlmx/private_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace vlmx {

std::error_code create_private_folders(const std::filesystem::path& path) {
    // The missing folders, deepest first; found by walking up, made top down.
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
        const auto status = std::filesystem::status(at, error);
        if (status.type() == std::filesystem::file_type::directory) break;
        // Either something other than a folder is here or its status could not be read; `error` is
        // set only in the second case.
        if (status.type() != std::filesystem::file_type::not_found)
            return error ? error : std::make_error_code(std::errc::not_a_directory);
        missing.push_back(at);
        // The root is its own parent, so the walk must stop here.
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is fine: another process may have made the folder meanwhile, or a trailing slash
        // listed it twice.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    return {};
}

}  // namespace vlmx
