/*
 * Creates a new file on disk and hands it out as a Sink, the byte interface the WAV writer stores
 * through. create_file opens the descriptor, and the FileSink it returns owns it from then on:
 * copying is deleted, so the descriptor is closed once, by the destructor. Failures come back as
 * values carrying the system's error text.
 */
#include "audio_recorder/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace audio_recorder {
namespace {

std::string os_text(int err) { return std::system_category().message(err); }

class FileSink final : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    ~FileSink() override { ::close(fd_); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    std::expected<void, std::string> write(std::span<const std::byte> bytes) override {
        // One write may take only part of the bytes, so the loop goes on with the rest; a call
        // that a signal interrupts is tried again.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_text(errno));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::expected<void, std::string> seek(std::uint64_t offset) override {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_text(errno));
        return {};
    }

private:
    int fd_;
};

}  // namespace

std::expected<std::unique_ptr<Sink>, RecorderError> create_file(const std::filesystem::path& path) {
    const std::string& native = path.native();
    // c_str() is read only up to the first NUL, so "x\0y" would otherwise create a file named "x".
    if (native.find('\0') != std::string::npos) {
        return std::unexpected(RecorderError::Create{path, "file name contains a NUL byte"});
    }
    // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Kept at once, since later calls may change errno.
        const int err = errno;
        if (err == EEXIST) return std::unexpected(RecorderError::Exists{path});
        return std::unexpected(RecorderError::Create{path, os_text(err)});
    }
    return std::make_unique<FileSink>(fd);
}

}  // namespace audio_recorder
