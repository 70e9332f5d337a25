/*
 * Writes a file through a 64 KiB buffer so that a regular target changes only at the final rename.
 * create() picks the way by what the target is, and from then on an empty temporary_ means "in
 * place": finish(), commit() and the destructor all go by it. Data runs from write() through
 * flush() to the descriptor, finish() closes it, and commit() renames.
 */
#include "chain_wav/output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace chain_wav {

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

std::string reason(int err) { return std::generic_category().message(err); }

// The path a chain of symbolic links ends at (the path itself when it is no
// link), so that writing through a link replaces what it points to and keeps
// the link. An error number when the chain cannot be followed.
std::expected<std::filesystem::path, int> through_links(std::filesystem::path path) {
    constexpr int kMaxLinks = 40;  // as the kernel follows
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        // A path that does not exist yet also ends the walk, so a link to a missing file leads to
        // that file being created.
        if (error || !std::filesystem::is_symlink(status)) return path;
        auto next = std::filesystem::read_symlink(path, error);
        if (error) return std::unexpected(error.value());
        // A relative link counts from the link's own folder: /a/l pointing to b/f gives /a/b/f.
        path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
    }
    return std::unexpected(ELOOP);
}

}  // namespace

std::expected<OutputFile, std::string> OutputFile::create(const std::filesystem::path& named) {
    const auto resolved = through_links(named);
    if (!resolved) return std::unexpected(reason(resolved.error()));
    const std::filesystem::path& target = *resolved;
    struct stat st {};
    // Any failure of stat counts as a new file; a missing folder then shows as the error of
    // mkostemp.
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return std::unexpected(reason(EISDIR));
    if (exists && !S_ISREG(st.st_mode)) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(reason(errno));
        return OutputFile(fd, target, {});
    }
    // The temporary file sits in the target's folder, so that the rename
    // stays on one file system and replaces the target in one step.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / fmt::format(".{}.XXXXXX", target.filename().string())).string();
    // mkostemp fills in the X's inside pattern, which afterwards holds the real name. It creates
    // the file with mode 0600, hence the fchmod below.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(reason(errno));
    // Keep the target's permissions; a new file gets the usual 0666 less the umask.
    mode_t mode = st.st_mode & 07777;
    // The umask can only be read by setting it, so it is put straight back. fchmod does not apply
    // it, so it is taken off by hand: 022 gives 0644.
    if (!exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    return OutputFile(fd, target, pattern);
}

OutputFile::OutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)) {
    buffer_.reserve(kBufferBytes);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_),
      finished_(other.finished_),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      buffer_(std::move(other.buffer_)) {
    // The moved-from object must neither close the descriptor nor unlink the file that now belong
    // to this one.
    other.fd_ = -1;
    other.temporary_.clear();
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<void, std::string> OutputFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        // write may take only part of the data, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(reason(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
}

std::expected<void, std::string> OutputFile::write(std::span<const char> bytes) {
    if (fd_ < 0) return std::unexpected("the file is already closed");
    // Fills the buffer to the brim before each flush: 70000 bytes into an empty one write out
    // 65536 and leave 4464 waiting for the next call or finish().
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kBufferBytes - buffer_.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (buffer_.size() == kBufferBytes) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
    }
    return {};
}

std::expected<void, std::string> OutputFile::finish() {
    if (finished_) return {};
    if (fd_ < 0) return std::unexpected("the file is already closed");
    if (auto flushed = flush(); !flushed) return flushed;
    // A full disk can show first when the data reaches it.
    if (!temporary_.empty() && ::fsync(fd_) != 0) return std::unexpected(reason(errno));
    const int fd = fd_;
    // Given up before close, so that the destructor does not close the same number a second time
    // when close fails.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(reason(errno));
    finished_ = true;
    return {};
}

std::expected<void, std::string> OutputFile::commit() {
    if (auto finished = finish(); !finished) return finished;
    if (temporary_.empty()) return {};
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return std::unexpected(reason(errno));
    // Nothing is left to unlink. After a failed rename the name stays, and the destructor removes
    // the temporary file.
    temporary_.clear();
    return {};
}

bool would_overwrite(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {
    }, sb{};
    const bool a_exists = ::stat(a.c_str(), &sa) == 0;
    const bool b_exists = ::stat(b.c_str(), &sb) == 0;
    if (a_exists && b_exists) {
        // Inode numbers are unique only within one file system, so the device has to match too.
        return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    if (a_exists != b_exists) return false;
    std::error_code ea, eb;
    // Resolves the part that exists and tidies the rest, so "sub/out.wav" and "sub/./out.wav"
    // match when sub exists.
    const auto ca = std::filesystem::weakly_canonical(a, ea);
    const auto cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

}  // namespace chain_wav
