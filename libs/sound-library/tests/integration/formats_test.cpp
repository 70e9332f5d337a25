// Decoding of every container and codec a background clip may come in, with
// fixtures made on the spot by sox and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "sound_library/decode.hpp"
#include "sound_library/testing/fixtures.hpp"

namespace {

using sound_library::decode::load_clip;
using sound_library::testing::run_quiet;
using sound_library::testing::ScratchDir;

// Half a second of a 440 Hz sine at half scale, as 16-bit WAV.
std::string make_base(const ScratchDir& dir, int rate, int channels) {
    const std::string path =
        dir.file("base-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The path is returned even when sox fails.
    EXPECT_EQ(run_quiet({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16",
                         path, "synth", "0.5", "sine", "440", "vol", "0.5"}),
              0);
    return path;
}

// The codec options go after the input and before the output, where ffmpeg applies them to the
// output file. With none given, the extension of the output picks both container and codec.
std::string ffmpeg(const std::string& in, const std::string& out, std::vector<std::string> codec) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", in};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out);
    EXPECT_EQ(run_quiet(args), 0) << out;
    return out;
}

// Root mean square over the half-open range [from, to); the range must not be empty and must end
// within v.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(to - from));
}

// One row of the format table. The lossless flag chooses the tolerances: with it the length must
// be exact, without it length and level may deviate a little.
struct FormatCase {
    const char* name;
    int rate;
    int channels;
    const char* file;                // fixture name; its extension picks the container
    std::vector<std::string> codec;  // ffmpeg options; empty: written by sox
    bool lossless;
};

class Formats : public testing::TestWithParam<FormatCase> {};

// Half a second is 24000 samples at 48 kHz whatever the source rate: 22050 Hz gives 11025 frames,
// and 11025 x 48000 / 22050 = 24000.
TEST_P(Formats, DecodeTo48kHzMonoAtLengthAndLevel) {
    const FormatCase& c = GetParam();
    ScratchDir dir;
    const std::string base = make_base(dir, c.rate, c.channels);
    std::string path = dir.file(c.file);
    if (c.codec.empty()) {
        ASSERT_EQ(run_quiet({"sox", base, path}), 0);
    } else {
        ffmpeg(base, path, c.codec);
    }
    auto clip = load_clip(path);
    ASSERT_TRUE(clip) << clip.error().full_text();
    const std::vector<float>& v = **clip;
    // Lossy codecs may keep some encoder padding.
    const std::size_t slack = c.lossless ? 0 : 2400;
    // For lossless formats both bounds are 24000, so the length must match to the sample; lossy
    // ones may give 23400 to 26400.
    EXPECT_GE(v.size(), 24000u - (c.lossless ? 0 : 600));
    EXPECT_LE(v.size(), 24000u + slack);
    // A sine of peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The window of 12000 samples is
    // 0.25 s, exactly 110 cycles of 440 Hz, and it keeps clear of codec effects at the ends.
    EXPECT_NEAR(rms(v, 6000, 18000), 0.5 / std::sqrt(2.0), c.lossless ? 0.004 : 0.02);
}

// Rows can share a file name because each test has a scratch folder of its own. The name field
// becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Containers, Formats,
    testing::Values(FormatCase{"wav_pcm16_stereo", 44100, 2, "a.wav", {}, true},
                    FormatCase{"wav_float", 22050, 1, "a.wav", {"-c:a", "pcm_f32le"}, true},
                    FormatCase{"wav_pcm24", 96000, 2, "a.wav", {"-c:a", "pcm_s24le"}, true},
                    FormatCase{"wav_u8", 8000, 1, "a.wav", {"-c:a", "pcm_u8"}, false},
                    FormatCase{"wav_adpcm_ms", 44100, 2, "a.wav", {"-c:a", "adpcm_ms"}, false},
                    FormatCase{"wav_adpcm_ima", 32000, 1, "a.wav", {"-c:a", "adpcm_ima_wav"}, false},
                    FormatCase{"aiff", 48000, 2, "a.aiff", {}, true},
                    FormatCase{"caf_alac", 44100, 2, "a.caf", {"-c:a", "alac"}, true},
                    FormatCase{"caf_pcm", 48000, 1, "a.caf", {"-c:a", "pcm_s16be"}, true},
                    FormatCase{"m4a_aac", 44100, 2, "a.m4a", {"-c:a", "aac", "-b:a", "128k"}, false},
                    FormatCase{"m4a_alac", 48000, 1, "a.m4a", {"-c:a", "alac"}, true},
                    FormatCase{"mp4_aac", 48000, 2, "a.mp4", {"-c:a", "aac"}, false},
                    FormatCase{"mkv_flac", 44100, 2, "a.mkv", {"-c:a", "flac"}, true},
                    FormatCase{"webm_vorbis", 48000, 2, "a.webm", {"-c:a", "libvorbis"}, false},
                    FormatCase{"ogg_vorbis", 44100, 1, "a.ogg", {"-c:a", "libvorbis"}, false},
                    FormatCase{"ogg_flac", 48000, 1, "a.oga", {"-c:a", "flac"}, true},
                    FormatCase{"flac", 44100, 2, "a.flac", {}, true},
                    FormatCase{"mp3", 44100, 2, "a.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false},
                    FormatCase{"mp2", 48000, 1, "a.mp2", {"-c:a", "mp2"}, false},
                    FormatCase{"adts_aac", 44100, 1, "a.aac", {"-c:a", "aac"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decoding, ContentDecidesOverTheExtension) {
    ScratchDir dir;
    const std::string base = make_base(dir, 44100, 1);
    const std::string mp3 = ffmpeg(base, dir.file("a.mp3"), {"-c:a", "libmp3lame"});
    const std::string renamed = dir.file("actually-mp3.wav");
    // The file is encoded under its true extension first, because ffmpeg goes by the name to
    // choose the format; only then does it get the misleading one.
    std::filesystem::rename(mp3, renamed);
    auto clip = load_clip(renamed);
    ASSERT_TRUE(clip) << clip.error().full_text();
    EXPECT_NEAR(double((*clip)->size()), 24000.0, 2400.0);
}

TEST(Decoding, TruncatedCompressedFileLoadsWhatItCan) {
    ScratchDir dir;
    const std::string base = dir.file("long.wav");
    ASSERT_EQ(run_quiet({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", base, "synth", "3", "sine", "440",
                         "vol", "0.5"}),
              0);
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    // An MP4 needs its index in front to be playable at all once cut.
    for (const Case& c : {Case{"a.mp3", {}}, Case{"a.flac", {}}, Case{"a.m4a", {"-movflags", "+faststart"}},
                          Case{"a.ogg", {}}}) {
        const std::string path = ffmpeg(base, dir.file(c.name), c.options);
        // Keeps the first 60 % of the bytes, which usually ends the file in the middle of a
        // compressed frame.
        std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
        auto clip = load_clip(path);
        ASSERT_TRUE(clip) << c.name << ": " << clip.error().full_text();
        // The whole clip is 3 s x 48000 = 144000 samples. At least 30 % must survive, well below
        // the 60 % of bytes kept, as bytes do not map evenly to time and a broken last part is
        // lost. The upper bound shows that the cut really took audio away.
        EXPECT_GT((*clip)->size(), 144000u * 3 / 10) << c.name;
        EXPECT_LT((*clip)->size(), 144000u) << c.name;
    }
}

// Two different refusals: a picture is not accepted as an audio format at all, while a Matroska
// file with only a video track is recognised as a container and then found to have no audio.
TEST(Decoding, FilesWithoutUsableAudioAreRefused) {
    ScratchDir dir;
    const std::string picture = dir.file("picture.png");
    ASSERT_EQ(run_quiet({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "color=c=red:s=16x16", "-frames:v", "1", picture}),
              0);
    auto e = load_clip(picture);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message().rfind(picture + ": unrecognised audio format (", 0), 0u)
        << e.error().message();

    const std::string video = dir.file("video.mkv");
    ASSERT_EQ(run_quiet({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=s=32x32:d=0.2", "-c:v", "ffv1", video}),
              0);
    e = load_clip(video);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full_text(), video + ": no audio track");
}

}  // namespace

namespace {

// A stream that states no length (an MP3 without its Xing header) past the
// bound: refused once the bound is reached, before more is kept, and
// holding nothing afterwards.
TEST(Decoding, AStreamWithoutALengthIsRefusedAtTheBound) {
    ScratchDir dir;
    const std::string path = dir.file("long.mp3");
    // 90 s of silence, so the length lies between the two bounds tried below: 60 s must refuse the
    // file and 120 s must accept it.
    ASSERT_EQ(run_quiet({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "anullsrc=r=8000:cl=mono", "-t", "90", "-b:a", "8k", "-write_xing", "0", path}),
              0);
    const std::uint64_t held = sound_library::decode::held_clip_samples();
    auto refused = load_clip(path, 60);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), path + ": longer than 1 minutes of audio");
    EXPECT_EQ(sound_library::decode::held_clip_samples(), held);
    // Loading the same file under a larger bound shows that the refusal came from the length and
    // not from the format. One second of slack around 4,320,000 samples allows for encoder
    // padding.
    auto whole = load_clip(path, 120);
    ASSERT_TRUE(whole) << whole.error().full_text();
    EXPECT_NEAR(static_cast<double>((*whole)->size()), 90.0 * 48000, 48000.0);
}

}  // namespace
