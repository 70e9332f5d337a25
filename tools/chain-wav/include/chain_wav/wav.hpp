// WAV files for chain-wav: reads a mono 48 kHz file (PCM 8/16/24/32-bit or
// float 32/64-bit) and writes 32-bit float mono files.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace chain_wav {

struct WavData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;  // interleaved, in ±1 full scale
};

// Reads any supported WAV file; the error says why, without the path.
std::expected<WavData, std::string> read_wav(const std::filesystem::path& path);

// Reads a file and insists on 48000 Hz mono.
std::expected<std::vector<float>, std::string> read_mono_48k(const std::filesystem::path& path);

// Writes a 48000 Hz mono 32-bit float file.
std::expected<void, std::string> write_wav_float(const std::filesystem::path& path,
                                                 std::span<const float> samples,
                                                 std::uint32_t sample_rate = 48000);

}  // namespace chain_wav
