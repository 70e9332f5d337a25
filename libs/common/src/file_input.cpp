/*
 * Reads a bounded regular file into a string, and renames a file to a backup name. Type check,
 * size check and reading all go through one descriptor, which is closed on every way out after the
 * open. Refusals made here carry this file's own error category, while system failures carry errno
 * in the generic one.
 */
#include "vlmx/file_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vlmx {
namespace {

class FileInputCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vlmx.file_input"; }
    std::string message(int code) const override {
        switch (static_cast<FileInputErrc>(code)) {
            case FileInputErrc::NotRegular:
                return "not a regular file";
            case FileInputErrc::TooLarge:
                return "the file is too large";
        }
        return "unknown file error";
    }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

const std::error_category& file_input_category() {
    // One static object, because error categories are compared by address.
    static const FileInputCategory category;
    return category;
}

std::error_code make_error_code(FileInputErrc code) {
    return {static_cast<int>(code), file_input_category()};
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
    // O_NONBLOCK keeps open() from waiting for a writer at a FIFO; the type
    // is checked on the descriptor so that nothing swaps the file in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    // Callers build the error before close() runs, so close() cannot overwrite the errno it came
    // from.
    const auto fail = [fd](std::error_code error) {
        ::close(fd);
        return std::unexpected(error);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(last_error());
    if (!S_ISREG(info.st_mode)) return fail(FileInputErrc::NotRegular);
    // Checked before reserve(), so an oversized file never causes a large allocation; a size of
    // exactly `max_bytes` passes.
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail(FileInputErrc::TooLarge);
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_error());
        if (n == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) return fail(FileInputErrc::TooLarge);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::filesystem::path backup_path(const std::filesystem::path& path, int index) {
    std::filesystem::path out = path;
    out += index == 0 ? ".bak" : ".bak." + std::to_string(index);
    return out;
}

std::expected<std::filesystem::path, std::error_code> keep_as_backup(const std::filesystem::path& path) {
    std::error_code error;
    const auto first = backup_path(path, 0);
    // symlink_status does not follow links, so even a dangling link at ".bak" counts as kept. A
    // status that cannot be read counts as kept too.
    const bool kept =
        std::filesystem::symlink_status(first, error).type() != std::filesystem::file_type::not_found;
    const auto target = kept ? backup_path(path, 1) : first;
    // rename() replaces an existing ".bak.1" and clears `error` on success, so a code left by the
    // status check is not reported.
    if (std::filesystem::rename(path, target, error); error) return std::unexpected(error);
    return target;
}

}  // namespace vlmx
