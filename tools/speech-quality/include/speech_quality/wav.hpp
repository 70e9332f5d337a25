// Mono WAV files for the speech-quality harness: any WAV that libsndfile reads
// comes in as floats; fixtures go out as 32-bit float WAV.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace speech_quality {

struct Audio {
    std::uint32_t sample_rate = 0;
    std::vector<float> samples;  // mono
};

// Fails on a missing or unreadable file and on more than one channel.
std::expected<Audio, std::string> read_wav(const std::filesystem::path& path);

std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> samples,
                                           std::uint32_t sample_rate);

}  // namespace speech_quality
