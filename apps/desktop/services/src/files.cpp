#include "services/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "services/fsperm.hpp"
#include "vlmx/file_input.hpp"

namespace files {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// Closes the descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the error of close itself.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int fsync_retrying(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void sync_folder(const std::filesystem::path& path) {
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename has happened; a folder that cannot be synced only loses the
    // guarantee against a power cut, not the file.
    if (dir.get() >= 0) fsync_retrying(dir.get());
}

}  // namespace

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
    return vlmx::read_regular_file(path, std::numeric_limits<std::size_t>::max());
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode) {
    const std::filesystem::path tmp = temporary_path(path);
    // A temporary file left by a crash is ours to replace; removing it first
    // lets the exclusive create below refuse anything planted in its place.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
    Descriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(system_text(errno));
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(system_text(error));
    };
    fsperm::set_mode(tmp, mode);
    if (!write_all(fd.get(), bytes)) return fail(errno);
    if (fsync_retrying(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    sync_folder(path);
    fsperm::set_mode(path, mode);
    return {};
}

}  // namespace files
