/*
 * Tries the entries of the search path in order and returns the first candidate that is a regular
 * file this process may execute.
 */
#include "vlmx/program_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vlmx {

std::optional<std::string> find_on_path(std::string_view program, std::string_view search_path) {
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view rest = search_path;
    for (;;) {
        const auto colon = rest.find(':');
        // Without a further colon, `colon` is npos and the whole rest is the last entry.
        const auto dir = rest.substr(0, colon);
        if (dir.starts_with('/')) {
            std::string candidate(dir);
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += program;
            std::error_code ec;
            // X_OK alone would also accept a folder, hence the file type test; `ec` keeps that
            // test from throwing.
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return find_on_path(program, path);
}

}  // namespace vlmx
