// write_atomic: the one way this layer replaces a file, and the sweep of the
// temporary files that an interrupted one leaves.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "session/atomic_write_seam.hpp"
#include "session/store.hpp"
#include "store_errors.hpp"
#include "vlmx/private_folders.hpp"

namespace session::store {
namespace {

std::atomic<std::uint64_t> tmp_counter{0};

// Tests replace the calls while the saver's thread may be writing: every use
// takes its copy under the lock.
std::mutex& calls_mutex() {
    static std::mutex mutex;
    return mutex;
}

seam::FileCalls& current_calls() {
    static seam::FileCalls current = seam::system_calls();
    return current;
}

seam::FileCalls calls() {
    const std::lock_guard lock(calls_mutex());
    return current_calls();
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Retries a call that a signal interrupted.
template <typename F>
auto retrying(F&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

std::error_code write_all(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retrying([&] { return calls().write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return last_error();
        if (n == 0) return make_error_code(StoreErrc::WriteZero);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Flushes the folder so that the rename itself survives a power cut.
std::error_code sync_folder(const std::filesystem::path& folder) {
    const int fd =
        retrying([&] { return calls().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (fd < 0) return last_error();
    const int rc = retrying([&] { return calls().fsync(fd); });
    const std::error_code error = rc < 0 ? last_error() : std::error_code{};
    ::close(fd);
    return error;
}

constexpr std::string_view kTemporaryPrefix = ".tmp-";

std::filesystem::path temporary_name(const std::filesystem::path& folder) {
    return folder / fmt::format("{}{}-{}", kTemporaryPrefix, ::getpid(),
                                tmp_counter.fetch_add(1, std::memory_order_relaxed));
}

// The process id of a name in exactly the form temporary_name gives.
std::optional<pid_t> temporary_owner(std::string_view name) {
    if (!name.starts_with(kTemporaryPrefix)) return std::nullopt;
    name.remove_prefix(kTemporaryPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    const auto all_digits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1))) return std::nullopt;
    pid_t pid = 0;
    const auto parsed = std::from_chars(name.data(), name.data() + dash, pid);
    if (parsed.ec != std::errc{} || pid <= 0) return std::nullopt;
    return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

void sweep_stale_temporaries(const std::filesystem::path& folder) {
    constexpr auto kOldest = std::chrono::hours(1);
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto owner = temporary_owner(it->path().filename().native());
        if (!owner) continue;
        // Never through a link: the entry itself is what goes.
        const auto status = it->symlink_status(error);
        if (error || std::filesystem::is_directory(status)) continue;
        const auto written = std::filesystem::last_write_time(it->path(), error);
        const bool old = !error && now - written > kOldest;
        if (old || !process_runs(*owner)) std::filesystem::remove(it->path(), error);
    }
}

namespace seam {

FileCalls system_calls() {
    return FileCalls{
        .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        .write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
        .fsync = [](int fd) { return ::fsync(fd); },
        .rename = [](const char* from, const char* to) { return ::rename(from, to); },
    };
}

FileCalls set_file_calls(FileCalls replacement) {
    const std::lock_guard lock(calls_mutex());
    return std::exchange(current_calls(), replacement);
}

}  // namespace seam

std::expected<void, SessionError> write_atomic(const std::filesystem::path& target,
                                               std::span<const char> bytes) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error = vlmx::create_private_folders(folder);
    if (error) return std::unexpected(SessionError::io(folder, error));

    // Owner-only from the first byte; never through a planted link; never
    // over a file someone else put there (a name left by a crashed process
    // with the same id moves on to the next number).
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporary_name(folder);
        fd = retrying([&] {
            return calls().open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600);
        });
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(SessionError::io(target, last_error()));

    error = write_all(fd, bytes);
    if (!error && retrying([&] { return calls().fsync(fd); }) < 0) error = last_error();
    if (!error && calls().rename(temporary.c_str(), target.c_str()) < 0) error = last_error();
    ::close(fd);
    if (error) {
        ::unlink(temporary.c_str());
        return std::unexpected(SessionError::io(target, error));
    }
    if (auto folder_error = sync_folder(folder))
        return std::unexpected(SessionError::io(folder, folder_error));
    return {};
}

}  // namespace session::store
