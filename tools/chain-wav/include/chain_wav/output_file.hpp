// Files that chain-wav writes: a regular file (or a new one) is written to a
// temporary file beside it and renamed over it only when every byte is down,
// so that a failure leaves what was there; through a symbolic link, the file
// it points to is the one replaced (the link stays). Anything else (a device
// such as /dev/null, a pipe) is written in place. Every failure says why.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace chain_wav {

class OutputFile {
public:
    static std::expected<OutputFile, std::string> create(const std::filesystem::path& target);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary file unless committed

    std::expected<void, std::string> write(std::span<const char> bytes);
    // Writes what is buffered, syncs and closes: after it only the rename
    // is left, so that several files can be made ready before any replaces
    // what was there.
    std::expected<void, std::string> finish();
    // Finishes (when not done yet) and puts the file in its place.
    std::expected<void, std::string> commit();

private:
    OutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary);
    std::expected<void, std::string> flush();

    int fd_ = -1;
    bool finished_ = false;
    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty when written in place
    std::vector<char> buffer_;
};

// Whether writing one path would replace the other's data: the same regular
// file (one inode, through any name or link), or the same path once resolved
// when neither exists yet. Devices and pipes never count.
bool would_overwrite(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace chain_wav
