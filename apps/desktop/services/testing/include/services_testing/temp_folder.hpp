// A fresh folder under the system's temporary folder, removed with its
// content when the test ends, and small file helpers for the tests.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace shell_testing {

// Owns one folder on disk for as long as the object lives. Copying is deleted because two owners
// would each remove the same folder.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vlmx-shell-test-XXXXXX").string();
        // mkdtemp fills in the six X characters in place, so it needs a writable string, and it
        // creates the folder with mode 0700.
        path_ = ::mkdtemp(pattern.data());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    // The mask drops the file type but keeps the set-user, set-group and sticky bits beside the
    // permissions. A link reports its own mode, not that of its target.
    return status.st_mode & 07777;
}

}  // namespace shell_testing
