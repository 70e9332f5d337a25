// Helpers for the recorder tests: a scratch folder, sinks that fail or
// collect, and reading a finished file back.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

}  // namespace recorder_test
