// Reads a whole WAV file into 32-bit float samples, for playing back the
// setup guide's takes: PCM of 8, 16, 24 or 32 bits (scaled by 1 / 2^(bits-1))
// and 32- or 64-bit float, also in the extensible header form.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace wav {

struct Audio {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::vector<float> samples;  // interleaved
};

// The reader's error texts are lower-case phrases ("not a WAV file").
std::expected<Audio, std::string> read_file(const std::filesystem::path& path);

}  // namespace wav
