// Test fixtures of the sound library, also used by the tests of the layers
// built on it: a scratch folder, small WAV files, and outside tools (sox,
// ffmpeg, ip) run with an argument list.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace sound_library::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vlmx-sound-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

// 16-bit PCM; `frames` holds channels interleaved, in the range -32768..32767.
inline std::string wav_bytes(std::uint32_t rate, std::uint16_t channels,
                             const std::vector<std::int16_t>& samples) {
    std::string s = "RIFF";
    put_u32(s, static_cast<std::uint32_t>(36 + samples.size() * 2));
    s += "WAVEfmt ";
    put_u32(s, 16);
    put_u16(s, 1);
    put_u16(s, channels);
    put_u32(s, rate);
    put_u32(s, rate * channels * 2);
    put_u16(s, static_cast<std::uint16_t>(channels * 2));
    put_u16(s, 16);
    s += "data";
    put_u32(s, static_cast<std::uint32_t>(samples.size() * 2));
    for (std::int16_t v : samples) put_u16(s, static_cast<std::uint16_t>(v));
    return s;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a tool found on PATH with an argument list (no shell), its output
// discarded; its exit status, or -1 when it could not start or did not exit.
inline int run_quiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sound_library::testing
