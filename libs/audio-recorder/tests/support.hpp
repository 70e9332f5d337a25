// Helpers for the recorder tests: a scratch folder, sinks that fail or
// collect, and reading a finished file back.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio_recorder/sink.hpp"

namespace recorder_test {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vlmx-recorder-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Accepts the header into the writer's buffer but fails every write.
class FailingSink final : public audio_recorder::Sink {
public:
    std::expected<void, std::string> write(std::span<const std::byte>) override {
        return std::unexpected(std::string("No space left on device"));
    }
    std::expected<void, std::string> seek(std::uint64_t) override { return {}; }
};

// Passes writes on to a real sink until the file would pass `room` bytes,
// then writes what still fits and fails, as a disk that fills up does.
class FillingSink final : public audio_recorder::Sink {
public:
    FillingSink(std::unique_ptr<audio_recorder::Sink> inner, std::uint64_t room)
        : inner_(std::move(inner)), room_(room) {}
    std::expected<void, std::string> write(std::span<const std::byte> bytes) override {
        const std::uint64_t fits = at_ >= room_ ? 0 : std::min<std::uint64_t>(bytes.size(), room_ - at_);
        if (fits > 0) {
            if (auto ok = inner_->write(bytes.first(static_cast<std::size_t>(fits))); !ok) return ok;
            at_ += fits;
        }
        if (fits < bytes.size()) return std::unexpected(std::string("No space left on device"));
        return {};
    }
    std::expected<void, std::string> seek(std::uint64_t offset) override {
        at_ = offset;
        return inner_->seek(offset);
    }

private:
    std::unique_ptr<audio_recorder::Sink> inner_;
    std::uint64_t room_;
    std::uint64_t at_ = 0;
};

}  // namespace recorder_test
