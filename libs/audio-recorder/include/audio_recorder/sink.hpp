// Where a recording's bytes go: a writable, seekable output. Files are the
// only real kind; tests use their own. Called from the writer thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "audio_recorder/error.hpp"

namespace audio_recorder {

class Sink {
public:
    virtual ~Sink() = default;
    // Writes every byte or fails with the system's error text.
    virtual std::expected<void, std::string> write(std::span<const std::byte> bytes) = 0;
    // Moves the write position to `offset` bytes from the start.
    virtual std::expected<void, std::string> seek(std::uint64_t offset) = 0;
};

// Creates a new file with mode 0600; an existing path (even a dangling
// link) is never opened or replaced.
std::expected<std::unique_ptr<Sink>, RecorderError> create_file(const std::filesystem::path& path);

}  // namespace audio_recorder
