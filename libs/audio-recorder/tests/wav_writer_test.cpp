/*
 * Checks the WAV layer at three levels: the header's exact bytes, a complete file as libsndfile
 * understands it, and the rules for creating files. The last two work on real files in a scratch
 * folder, because permissions, links and error texts come from the operating system.
 */
#include "audio_recorder/wav_writer.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <vector>

#include "support.hpp"

namespace {

using namespace audio_recorder;
using recorder_test::read_bytes;
using recorder_test::ScratchDir;

TEST(WavHeader, IsTheExtensibleFloatLayoutByteForByte) {
    const std::vector<unsigned char> want = {
        'R',  'I',  'F',  'F',  0x40, 0x00, 0x00, 0x00, 'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',  40,
        0,    0,    0,    0xFE, 0xFF, 0x01, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0xEE, 0x02, 0x00, 0x04, 0x00,
        0x20, 0x00, 22,   0,    32,   0,    0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
        0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71, 'd',  'a',  't',  'a',  0x04, 0x00, 0x00, 0x00};
    // Four data bytes, one sample, make the RIFF size 60 + 4 = 64, or 0x40, and the last field 4.
    const auto header = wav_header(4);
    ASSERT_EQ(header.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(std::to_integer<unsigned>(header[i]), want[i]) << i;
}

TEST(WavWriter, WritesAFileThatReadsBackAs48kMonoFloat) {
    ScratchDir dir;
    const auto path = dir / "t.wav";
    auto sink = create_file(path);
    ASSERT_TRUE(sink);
    auto writer = WavWriter::create(std::move(*sink));
    ASSERT_TRUE(writer);
    // The values repeat every 100 samples, and 96000 of them overflow the write buffer many times,
    // so the flushes are covered too.
    for (int i = 0; i < 96000; ++i) ASSERT_TRUE(writer->write_sample(static_cast<float>(i % 100) / 100.0f));
    ASSERT_TRUE(writer->finalise());

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.frames, 96000);
    EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    std::vector<float> back(96000);
    EXPECT_EQ(sf_readf_float(f, back.data(), 96000), 96000);
    sf_close(f);
    EXPECT_EQ(back[0], 0.0f);
    // Exact equality holds because samples are stored as raw floats, with no conversion on the
    // way.
    EXPECT_EQ(back[57], 0.57f);
    EXPECT_EQ(std::filesystem::file_size(path), 68u + 4u * 96000u);
}

TEST(CreateFile, MakesAnOwnerOnlyFileAndRefusesExistingPaths) {
    ScratchDir dir;
    const auto path = dir / "a.wav";
    // The returned sink is destroyed at once, which closes the file but leaves it on disk for the
    // checks below.
    ASSERT_TRUE(create_file(path));
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto again = create_file(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "refusing to overwrite existing file " + path.string());

    // A dangling link is an existing path too: nothing is created behind it.
    std::filesystem::create_symlink(dir / "target.wav", dir / "link.wav");
    EXPECT_TRUE(create_file(dir / "link.wav").error().is<RecorderError::Exists>());
    EXPECT_FALSE(std::filesystem::exists(dir / "target.wav"));

    // The parent folder is not created on demand; the system's own text ends the message.
    auto missing = create_file(dir / "no-folder" / "b.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "cannot create " + (dir / "no-folder" / "b.wav").string() + ": No such file or directory");
    // The explicit length of 3 keeps the NUL and the "y" in the string; without it the name would
    // be just "x".
    EXPECT_TRUE(create_file(std::string("x\0y", 3)).error().is<RecorderError::Create>());
}

}  // namespace
