// WAV files for chain-wav: reads a file (PCM 8/16/24/32-bit or float
// 32/64-bit) a block at a time, and writes 32-bit float mono files with the
// extended format chunk and the fact chunk that readers expect for float.
#pragma once
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chain_wav/output_file.hpp"

namespace chain_wav {

// An open WAV file positioned at its samples. Errors say why, without the path.
class WavReader {
public:
    static std::expected<WavReader, std::string> open(const std::filesystem::path& path);

    std::uint32_t sample_rate() const { return rate_; }
    std::uint16_t channels() const { return channels_; }
    // Interleaved samples in the data chunk.
    std::uint64_t samples() const { return samples_; }

    // Reads up to out.size() samples in ±1 full scale; 0 at the end.
    std::expected<std::size_t, std::string> read(std::span<float> out);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint16_t format_ = 0, bits_ = 0, channels_ = 0;
    std::uint32_t rate_ = 0;
    std::uint64_t samples_ = 0, remaining_ = 0;
    std::vector<unsigned char> bytes_;
};

// Opens a file and insists on 48000 Hz mono.
std::expected<WavReader, std::string> open_mono_48k(const std::filesystem::path& path);

struct WavData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved, in ±1 full scale
};

// The whole file in memory (for tests and small files).
std::expected<WavData, std::string> read_wav(const std::filesystem::path& path);
std::expected<std::vector<float>, std::string> read_mono_48k(const std::filesystem::path& path);

// The header of a mono 32-bit float file of `samples` samples; the error
// says when that many do not fit a WAV file.
std::expected<std::string, std::string> float_wav_header(std::uint64_t samples, std::uint32_t sample_rate);
// Appends samples as little-endian 32-bit floats.
std::expected<void, std::string> write_float_samples(OutputFile& file, std::span<const float> samples);

// Writes a whole mono 32-bit float file through an OutputFile.
std::expected<void, std::string> write_wav_float(const std::filesystem::path& path,
                                                 std::span<const float> samples,
                                                 std::uint32_t sample_rate = 48000);

}  // namespace chain_wav
