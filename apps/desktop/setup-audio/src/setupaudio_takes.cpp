// Where the setup guide's takes live: a private folder per run, and the sweep
// of folders that crashed runs left behind.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/fsperm.hpp"
#include "services/run_env.hpp"
#include "setup_audio/setupaudio.hpp"

namespace setupaudio {

namespace {

// make_take_folder and sweep_stale must agree on this prefix; folders made under an older one
// would no longer be swept.
constexpr std::string_view kPrefix = "vlmx-setup-";
constexpr int kNameAttempts = 16;

std::string made_error(int error) {
    return fmt::format("Could not make a temporary folder: {}", std::strerror(error));
}

std::string nanosecond_name() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Keeps only the part below one second, padded to nine digits: process 4321 at 5000042 ns
    // gives vlmx-setup-4321-005000042. Names can therefore repeat, which the retry in
    // make_take_folder covers.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1'000'000'000;
    return fmt::format("{}{}-{:09}", kPrefix, ::getpid(), nanos);
}

}  // namespace

std::filesystem::path take_root() {
    // The variable counts only if it names an absolute path to an existing folder; otherwise the
    // system's temporary folder is used.
    if (const char* runtime = run_env::value("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path folder(runtime);
        std::error_code error;
        if (folder.is_absolute() && std::filesystem::is_directory(folder, error)) return folder;
    }
    std::error_code error;
    auto temp = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : temp;
}

std::expected<std::filesystem::path, std::string> make_take_folder(const std::filesystem::path& root,
                                                                   bool runtime_folder) {
    std::error_code error;
    // The error is not checked here, since a root that could not be made also fails the mkdir or
    // mkdtemp below, which reports it.
    std::filesystem::create_directories(root, error);
    if (runtime_folder) {
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            auto folder = root / nanosecond_name();
            // mkdir never takes over a folder that exists: a clash picks a new name.
            if (::mkdir(folder.c_str(), 0700) == 0) {
                // The umask can take bits away from the mode given to mkdir, so the mode is set
                // again.
                fsperm::set_mode(folder, 0700);
                return folder;
            }
            if (errno != EEXIST) return std::unexpected(made_error(errno));
        }
        return std::unexpected(made_error(EEXIST));
    }
    std::string pattern = (root / fmt::format("{}{}-XXXXXX", kPrefix, ::getpid())).string();
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(made_error(errno));
    std::filesystem::path folder(buffer.data());
    fsperm::set_mode(folder, 0700);
    return folder;
}

std::size_t sweep_stale(const std::filesystem::path& folder, std::chrono::seconds max_age) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return 0;
    std::size_t removed = 0;
    const auto now = std::chrono::system_clock::now();
    for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries);
         it.increment(error)) {
        if (error) break;
        const auto& path = it->path();
        if (!path.filename().string().starts_with(kPrefix)) continue;
        struct stat info {};
        // lstat does not follow links, so a link with a matching name is skipped, as are plain
        // files and folders of other users.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // A time in the future counts as age zero. The folder's own time moves when entries are
        // added or removed, not when a file inside grows, so max_age must exceed the longest such
        // pause in a live run.
        const auto age = modified > now ? std::chrono::system_clock::duration::zero() : now - modified;
        if (age < max_age) continue;
        std::error_code ignored;
        // Only a complete removal counts; a failed one doesn't stop the sweep.
        if (std::filesystem::remove_all(path, ignored) != static_cast<std::uintmax_t>(-1) && !ignored)
            ++removed;
    }
    return removed;
}

}  // namespace setupaudio
