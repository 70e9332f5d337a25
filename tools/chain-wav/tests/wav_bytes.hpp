// Builds WAV files byte by byte for tests, so that headers can be broken on purpose.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace chain_wav::testing {

// Low byte first, as WAV stores its numbers: 0x1234 becomes 34 12.
inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The defaults describe mono 16-bit PCM at 48000 Hz, so a test names only what it changes.
// Designated initializers must follow the order of these fields.
struct WavSpec {
    std::uint16_t format = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;
    std::string data;                  // raw sample bytes
    std::int64_t data_size_delta = 0;  // > 0 claims more data than present
};

inline std::string wav_bytes(const WavSpec& w) {
    std::string fmt;
    put16(fmt, w.format);
    put16(fmt, w.channels);
    put32(fmt, w.rate);
    // Bytes per second, then bytes per frame: 96000 and 2 with the defaults.
    put32(fmt, w.rate * w.channels * (w.bits / 8));
    put16(fmt, static_cast<std::uint16_t>(w.channels * (w.bits / 8)));
    put16(fmt, w.bits);
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + w.data.size()));
    s += "WAVE";
    s += "LIST";  // an unrelated chunk the reader must skip (odd size, padded)
    put32(s, 3);
    // The explicit length keeps the padding NUL, which a plain literal would lose. The chunk size
    // of 3 leaves the padding out.
    s += std::string("abc\0", 4);
    s += "fmt ";
    put32(s, static_cast<std::uint32_t>(fmt.size()));
    s += fmt;
    s += "data";
    put32(s, static_cast<std::uint32_t>(static_cast<std::int64_t>(w.data.size()) + w.data_size_delta));
    s += w.data;
    return s;
}

inline std::string pcm16(const std::vector<std::int16_t>& v) {
    std::string s;
    for (auto x : v) put16(s, static_cast<std::uint16_t>(x));
    return s;
}

// The temporary stream closes at the end of the statement, so the bytes are on file before a test
// reads them.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The process id keeps test processes that run at once apart; the same name within one process
// gives the same folder.
inline std::filesystem::path temp_dir(const std::string& name) {
    auto dir =
        std::filesystem::temp_directory_path() / ("chain-wav-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace chain_wav::testing
