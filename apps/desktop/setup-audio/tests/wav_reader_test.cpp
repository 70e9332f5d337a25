/*
 * Builds small WAV files byte by byte and reads them back, checking sample scaling, channel counts
 * and the errors for files that can't be read as audio.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "services_testing/temp_folder.hpp"
#include "setup_audio/wav_reader.hpp"

namespace {

// WAV numbers are little-endian, so the low byte goes first whatever the host's order.
void put16(std::string& s, std::uint16_t v) {
    s.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)});
}
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit PCM file with a chunk before the format, as other writers make.
std::string pcm16(std::uint16_t channels, const std::vector<std::int16_t>& samples) {
    // The body starts at WAVE because the RIFF size counts everything after the size field. Three
    // mono samples give 4 + 12 + 24 + 14 = 54.
    std::string body = "WAVE";
    body += "LIST";
    put32(body, 4);
    body += "INFO";
    body += "fmt ";
    put32(body, 16);
    put16(body, 1);
    put16(body, channels);
    put32(body, 48000);
    put32(body, 48000 * 2 * channels);
    put16(body, static_cast<std::uint16_t>(2 * channels));
    put16(body, 16);
    body += "data";
    put32(body, static_cast<std::uint32_t>(samples.size() * 2));
    // The cast keeps the bit pattern: -32768 becomes 0x8000, stored as 00 80.
    for (auto v : samples) put16(body, static_cast<std::uint16_t>(v));
    std::string file = "RIFF";
    put32(file, static_cast<std::uint32_t>(body.size()));
    return file + body;
}

}  // namespace

TEST(WavReader, ScalesIntegerSamplesAndKeepsTheChannelCount) {
    shell_testing::TempFolder dir;
    std::ofstream(dir / "mono.wav", std::ios::binary) << pcm16(1, {16384, -32768, 0});
    std::ofstream(dir / "stereo.wav", std::ios::binary) << pcm16(2, {1, 2});
    std::ofstream(dir / "text.wav", std::ios::binary) << "hello, this is not audio";

    auto mono = wav::read_file(dir / "mono.wav");
    ASSERT_TRUE(mono) << mono.error();
    EXPECT_EQ(mono->channels, 1);
    // Samples are divided by 32768, so 16384 gives 0.5. These values are exact in a float and can
    // be compared without a tolerance.
    EXPECT_EQ(mono->samples, (std::vector<float>{0.5f, -1.0f, 0.0f}));
    EXPECT_EQ(wav::read_file(dir / "stereo.wav")->channels, 2);
    EXPECT_EQ(wav::read_file(dir / "text.wav"), std::unexpected(std::string("not a WAV file")));
    EXPECT_FALSE(wav::read_file(dir / "missing.wav"));
}
