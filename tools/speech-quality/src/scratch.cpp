/*
 * Makes a uniquely named folder with mkdtemp, which fills in the X characters in place, and
 * deletes it without throwing when the object is destroyed.
 */
#include "speech_quality/scratch.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace speech_quality {

ScratchDir::ScratchDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

}  // namespace speech_quality
