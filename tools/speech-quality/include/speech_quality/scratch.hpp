// A fresh folder under the system's temporary directory for one run's
// fixtures and outputs, removed with everything in it when the object goes.
#pragma once
#include <filesystem>
#include <string_view>

namespace speech_quality {

class ScratchDir {
public:
    // The folder's name starts with `prefix`; path() is empty when it could
    // not be made.
    explicit ScratchDir(std::string_view prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace speech_quality
