/*
 * These tests check the WAV writer and reader against each other and against bytes laid down by
 * hand. Float output is read back and its header compared byte for byte, while integer and damaged
 * files are built with the helpers in wav_bytes.hpp and given to the reader. Tests that write
 * files use a temporary folder and remove it afterwards.
 */
#include "chain_wav/wav.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "wav_bytes.hpp"

namespace {

using namespace chain_wav;
using namespace chain_wav::testing;

class Wav : public ::testing::Test {
protected:
    std::filesystem::path dir = temp_dir("wav");
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// The comparison is exact because samples are stored as 32-bit floats; 1e-30 would become zero in
// an integer format. The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the format chunk, 12
// for the fact chunk and 8 for the data header. Six samples add 24, giving 82.
TEST_F(Wav, FloatFilesRoundTripBitExactly) {
    const std::vector<float> samples = {0.0f, 0.5f, -1.0f, 1e-30f, 0.123456789f, -0.75f};
    const auto path = dir / "float.wav";
    ASSERT_TRUE(write_wav_float(path, samples));
    EXPECT_EQ(std::filesystem::file_size(path), 58u + 4 * samples.size());
    auto back = read_mono_48k(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, samples);
}

TEST_F(Wav, FloatHeaderHasTheExtendedFormatChunkAndAFactChunk) {
    const auto path = dir / "float.wav";
    ASSERT_TRUE(write_wav_float(path, std::vector<float>(1000, 0.25f)));
    std::ifstream in(path, std::ios::binary);
    std::string head(58, '\0');
    in.read(head.data(), 58);
    std::string want = "RIFF";
    // The RIFF size leaves out its own 8 bytes of tag and size: 58 - 8 = 50, plus 1000 samples of
    // 4 bytes.
    put32(want, 50 + 4000);
    want += "WAVEfmt ";
    put32(want, 18);
    put16(want, 3);  // IEEE float
    put16(want, 1);
    put32(want, 48000);
    put32(want, 48000 * 4);
    put16(want, 4);
    put16(want, 32);
    put16(want, 0);  // cbSize
    want += "fact";
    put32(want, 4);
    put32(want, 1000);  // frames
    want += "data";
    put32(want, 4000);
    EXPECT_EQ(head, want);
}

TEST_F(Wav, IntegerSamplesAreScaledToFullScale) {
    std::string pcm24;
    // Keeps the low three bytes, lowest first. The value -1 becomes FF FF FF, which reads back
    // correctly only if the sign is extended from bit 23.
    for (std::int32_t v : {0x400000, -0x800000, -1}) {
        const auto u = static_cast<std::uint32_t>(v);
        pcm24 += {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                  static_cast<char>((u >> 16) & 0xFF)};
    }
    struct Case {
        std::uint16_t bits;
        std::string data;
        std::vector<float> want;
    };
    // Full scale is a power of two, so exact comparison works: 16384 / 32768 = 0.5. Samples of 8
    // bits are unsigned around 0x80, hence 0xC0 gives (192 - 128) / 128 = 0.5 and 0x00 gives -1.
    for (const Case& c : {Case{16, pcm16({16384, -32768, 32767}), {0.5f, -1.0f, 32767.0f / 32768.0f}},
                          Case{24, pcm24, {0.5f, -1.0f, -1.0f / 8388608.0f}},
                          Case{8, std::string{'\x80', '\xC0', '\x00'}, {0.0f, 0.5f, -1.0f}}}) {
        const auto path = dir / "int.wav";
        write_file(path, wav_bytes({.bits = c.bits, .data = c.data}));
        auto got = read_mono_48k(path);
        ASSERT_TRUE(got) << c.bits << " bits: " << got.error();
        EXPECT_EQ(*got, c.want) << c.bits << " bits";
    }
}

struct BadCase {
    const char* name;
    std::string bytes;
    const char* error;
};

class WavRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(WavRefuses, WithAReason) {
    const auto dir = temp_dir("bad");
    const auto path = dir / "bad.wav";
    write_file(path, GetParam().bytes);
    auto got = read_mono_48k(path);
    // Removed before the assertions, since a failed ASSERT returns at once and would leave the
    // folder behind.
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), GetParam().error);
}

// Must stay above kFull, which is built from it: globals in one source file are initialized in
// order.
const std::string kOneSecond = pcm16(std::vector<std::int16_t>(48000, 100));
const std::string kFull = wav_bytes({.data = kOneSecond});

// The cuts follow the layout of wav_bytes: the format chunk's header starts at byte 24, its body
// at 32 and the data chunk at 48. So 30 bytes end inside the format header, 40 inside its body,
// and 48 just before the data chunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavRefuses,
    ::testing::Values(BadCase{"empty", "", "not a WAV file"},
                      BadCase{"not_riff", "RIFX0000WAVEfmt ", "not a WAV file"},
                      BadCase{"other_rate", wav_bytes({.rate = 44100, .data = kOneSecond}),
                              "the file runs at 44100 Hz; 48000 Hz is needed"},
                      BadCase{"stereo", wav_bytes({.channels = 2, .data = kOneSecond}),
                              "the file has 2 channels; one is needed"},
                      BadCase{"data_cut_short", kFull.substr(0, kFull.size() - 1000), "truncated data chunk"},
                      BadCase{"header_only", kFull.substr(0, 30), "no format chunk"},
                      BadCase{"cut_in_format", kFull.substr(0, 40), "truncated format chunk"},
                      BadCase{"no_data", kFull.substr(0, 48), "no data chunk (truncated file?)"},
                      BadCase{"half_sample", wav_bytes({.data = "\x01\x02\x03"}), "truncated data chunk"},
                      BadCase{"alaw", wav_bytes({.format = 6, .bits = 8, .data = "\x01"}),
                              "unsupported sample format 6 with 8 bits"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavMissing, GivesTheSystemReason) {
    auto got = read_mono_48k("/nonexistent/file.wav");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No such file or directory");
}

}  // namespace
