// Writes small WAV files for decoding tests, and a scratch folder to put them in.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sound_test {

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

}  // namespace sound_test
