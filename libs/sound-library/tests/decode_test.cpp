/*
 * Exercises load_clip, which turns an audio file into mono float samples at 48 kHz or an error
 * with a readable text. Most tests write small WAV files into a scratch folder, load them and
 * compare the length, the samples or the exact error. The bounds on one clip and on all clips
 * together are checked through held_clip_samples, a count that outlives a single call, so tests
 * compare it with a value read beforehand. The memory test lowers a process-wide limit and
 * therefore does its loading in child processes.
 */
#include "sound_library/decode.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "sound_library/testing/fixtures.hpp"

namespace {

using sound_library::decode::held_clip_samples;
using sound_library::decode::load_clip;
using sound_library::testing::ScratchDir;
using sound_library::testing::wav_bytes;
using sound_library::testing::write_file;

// Returns interleaved samples. With opposite set, every channel after the first carries the
// negated value; the peak of 16000 leaves room for the negation in 16 bits.
std::vector<std::int16_t> sine16(std::size_t frames, double freq, double rate, int channels,
                                 bool opposite = false) {
    std::vector<std::int16_t> v;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto x =
            static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * std::numbers::pi * freq * i / rate)));
        v.push_back(x);
        for (int c = 1; c < channels; ++c) v.push_back(opposite ? static_cast<std::int16_t>(-x) : x);
    }
    return v;
}

TEST(LoadClip, KeepsA48kHzFileAsItIs) {
    ScratchDir dir;
    const std::string path = dir.file("tone.wav");
    const auto samples = sine16(4800, 440, 48000, 1);
    write_file(path, wav_bytes(48000, 1, samples));
    auto clip = load_clip(path);
    ASSERT_TRUE(clip) << clip.error().full_text();
    ASSERT_EQ((*clip)->size(), 4800u);
    // Compared exactly, not within a tolerance: at 48 kHz mono the samples may only be scaled by 1
    // / 32768, which a float holds without rounding.
    for (std::size_t i = 0; i < samples.size(); i += 97) EXPECT_EQ((**clip)[i], samples[i] / 32768.0f);
}

TEST(LoadClip, ConvertsOtherRatesTo48kHz) {
    ScratchDir dir;
    const std::string path = dir.file("tone.wav");
    write_file(path, wav_bytes(44100, 2, sine16(44100, 1000, 44100, 2)));
    auto clip = load_clip(path);
    ASSERT_TRUE(clip) << clip.error().full_text();
    ASSERT_EQ((*clip)->size(), 48000u);
    const double amplitude = 16000.0 / 32768.0;
    // The first and last 1000 samples are left out, since near the ends the resampling filter also
    // covers the silence outside the clip. The comparison checks timing as well as level: a shift
    // of one sample would change the value by up to about 0.064, far beyond 2e-3.
    for (std::size_t i = 1000; i < 47000; i += 331) {
        EXPECT_NEAR((**clip)[i], amplitude * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0), 2e-3) << i;
    }
}

TEST(LoadClip, MixesChannelsDownToTheirAverage) {
    ScratchDir dir;
    const std::string path = dir.file("opposite.wav");
    // Each frame holds x and -x, so the average is exactly zero, while taking just one channel
    // would leave the tone audible.
    write_file(path, wav_bytes(48000, 2, sine16(4800, 440, 48000, 2, true)));
    auto clip = load_clip(path);
    ASSERT_TRUE(clip) << clip.error().full_text();
    ASSERT_EQ((*clip)->size(), 4800u);
    for (float x : **clip) ASSERT_EQ(x, 0.0f);
}

TEST(LoadClip, TheExtensionIsOnlyAHint) {
    ScratchDir dir;
    const std::string bytes = wav_bytes(48000, 1, sine16(480, 440, 48000, 1));
    // A wrong extension, a name that is nothing but an extension, none at all, and one whose bytes
    // are not valid UTF-8.
    for (const char* name : {"really-a-wav.mp3", ".wav", "no-extension", "odd.\xff\xfe"}) {
        const std::string path = dir.file(name);
        write_file(path, bytes);
        auto clip = load_clip(path);
        ASSERT_TRUE(clip) << name << ": " << clip.error().full_text();
        EXPECT_EQ((*clip)->size(), 480u);
    }
}

TEST(LoadClip, TruncatedFileGivesWhatCouldBeDecoded) {
    ScratchDir dir;
    const std::string path = dir.file("cut.wav");
    std::string bytes = wav_bytes(48000, 1, sine16(4800, 440, 48000, 1));
    // Keeps the 44 header bytes, 3000 whole samples and one byte of the next; that half sample
    // must be dropped, not decoded or reported as an error.
    bytes.resize(44 + 2 * 3000 + 1);  // the header promises 4800 frames
    write_file(path, bytes);
    auto clip = load_clip(path);
    ASSERT_TRUE(clip) << clip.error().full_text();
    EXPECT_EQ((*clip)->size(), 3000u);
}

TEST(LoadClip, ReportsEachFailureWithThePath) {
    ScratchDir dir;
    const std::string missing = dir.file("missing.wav");
    auto e = load_clip(missing);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full_text(), "cannot open " + missing + ": No such file or directory");

    const std::string text = dir.file("notes.wav");
    write_file(text, "these are not the samples you are looking for\n");
    e = load_clip(text);
    ASSERT_FALSE(e);
    // rfind with position 0 matches only at the start, so this is a prefix test; the detail inside
    // the parentheses is left open.
    EXPECT_EQ(e.error().message().rfind(text + ": unrecognised audio format (", 0), 0u)
        << e.error().message();
    EXPECT_TRUE(e.error().causes().empty());

    const std::string empty = dir.file("empty.wav");
    // A valid header with no samples, so the format is recognised and the refusal comes from the
    // missing audio.
    write_file(empty, wav_bytes(48000, 1, {}));
    e = load_clip(empty);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full_text(), empty + " contains no audio");
}

TEST(LoadClip, RefusesAClipLongerThanItsBoundAt48kHz) {
    ScratchDir dir;
    // Two minutes at 100 Hz are 12,000 frames, 5,760,000 samples at 48 kHz.
    const std::string at_limit = dir.file("limit.wav");
    write_file(at_limit, wav_bytes(100, 1, std::vector<std::int16_t>(12000, 1000)));
    auto ok = load_clip(at_limit, 120);
    ASSERT_TRUE(ok) << ok.error().full_text();
    EXPECT_EQ((*ok)->size(), 5'760'000u);

    const std::string too_long = dir.file("long.wav");
    // One frame more at 100 Hz is 480 more samples at 48 kHz, which passes the bound of 120 s x
    // 48000 = 5,760,000. The file above hits that number exactly, so the bound itself is still
    // allowed.
    write_file(too_long, wav_bytes(100, 1, std::vector<std::int16_t>(12001, 1000)));
    auto refused = load_clip(too_long, 120);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), too_long + ": longer than 2 minutes of audio");
}

// Inputs that must be refused before any memory is taken for samples (and,
// for a FIFO, before anything is read): a table of paths and the one-line
// reason each gives.
TEST(LoadClip, RefusesBeforeKeepingSamples) {
    ScratchDir dir;
    const std::string fifo = dir.file("pipe.wav");
    // Nobody opens the writing end, so a plain blocking open for reading would hang here instead
    // of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.wav");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // 28 minutes at 1 Hz: 3 kB that make 80.6 million samples at 48 kHz.
    const std::string tiny = dir.file("tiny.wav");
    // 28 minutes stay under the 30 minutes allowed for one clip, so it is the bound on all clips
    // together, 28.8 million samples, that must refuse this file.
    write_file(tiny, wav_bytes(1, 1, std::vector<std::int16_t>(28 * 60, 1000)));
    // 2^24 + 1 Hz: a few samples, but a conversion plan of hundreds of megabytes.
    const std::string fast = dir.file("fast.wav");
    // 16777217 and 48000 share no factor, so the input block cannot be shorter than 16777217
    // frames. The largest prime factor is 673, within the resampler's limit, which leaves the
    // block length as the reason for the refusal.
    write_file(fast, wav_bytes(16'777'217, 1, std::vector<std::int16_t>(28 * 60, 1000)));
    struct Case {
        std::string path;
        std::uint64_t max_total;
        std::string text;
    };
    const std::uint64_t ten_minutes = 48000ull * 600;
    for (const Case& c : {
             Case{fifo, ten_minutes, "cannot open " + fifo + ": not a regular file"},
             Case{folder, ten_minutes, "cannot open " + folder + ": not a regular file"},
             Case{tiny, ten_minutes,
                  tiny + ": all background clips together would be longer than 10 minutes of audio"},
             Case{fast, ten_minutes,
                  fast + ": cannot resample from 16777217 Hz: the ratio 16777217:48000 needs input blocks of "
                         "16777217 frames"},
         }) {
        const std::uint64_t held = held_clip_samples();
        auto refused = load_clip(c.path, 30 * 60, c.max_total);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().full_text(), c.text);
        EXPECT_EQ(held_clip_samples(), held) << "nothing held after a refusal";
    }
}

TEST(LoadClip, BoundsEveryClipTogetherAndGivesTheShareBackWithTheClip) {
    ScratchDir dir;
    // 100 Hz keeps the files small: a minute is 6,000 frames, 2.88 M samples.
    const std::string minute = dir.file("minute.wav");
    write_file(minute, wav_bytes(100, 1, std::vector<std::int16_t>(6000, 1000)));
    const std::string longer = dir.file("longer.wav");
    write_file(longer, wav_bytes(100, 1, std::vector<std::int16_t>(9000, 1000)));
    // The bound is set relative to what is already held, so clips kept elsewhere in the process do
    // not change the outcome.
    const std::uint64_t before = held_clip_samples();
    const std::uint64_t two_minutes = before + 48000ull * 120;

    auto first = load_clip(minute, 30 * 60, two_minutes);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(held_clip_samples(), before + (*first)->size());
    // The first clip holds 2.88 M samples and this one needs 90 s x 48000 = 4.32 M; together 7.2 M
    // exceed the 5.76 M allowed. The refusal must not use up any share, or the next load would
    // fail.
    auto second = load_clip(longer, 30 * 60, two_minutes);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().full_text(), longer + ": all background clips together would be longer than " +
                                              std::to_string(two_minutes / 48000 / 60) + " minutes of audio");
    // 2.88 M + 2.88 M reaches the bound of 5.76 M exactly and is accepted.
    auto third = load_clip(minute, 30 * 60, two_minutes);
    ASSERT_TRUE(third) << "one more minute still fits";
    // Resets the clip pointers inside the results; dropping the last owner of a clip is what gives
    // its share back.
    third->reset();
    first->reset();
    EXPECT_EQ(held_clip_samples(), before);
    EXPECT_TRUE(load_clip(longer, 30 * 60, two_minutes)) << "fits once the others are gone";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Lets the process map only `extra` bytes more than it has now.
void limit_address_space(std::uint64_t extra) {
    std::ifstream status("/proc/self/status");
    std::uint64_t kb = 0;
    for (std::string line; std::getline(status, line);) {
        // The line gives the size in kB after a label of 7 characters; stoull skips the blanks
        // before the number and stops at the unit.
        if (line.starts_with("VmSize:")) kb = std::stoull(line.substr(7));
    }
    // Sets the hard limit too, which an ordinary process cannot raise again, so call this only in
    // a child process that is about to exit.
    const rlimit limit{kb * 1024 + extra, kb * 1024 + extra};
    setrlimit(RLIMIT_AS, &limit);
}

TEST(LoadClipDeathTest, MemoryFollowsThe48kHzClipAndRunningOutIsAnError) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    ScratchDir dir;
    // 30 s at 384 kHz: 46 MB of samples at the file's rate, 5.8 MB at 48 kHz.
    const std::string fast = dir.file("fast.wav");
    write_file(fast, wav_bytes(384000, 1, std::vector<std::int16_t>(30 * 384000, 0)));
    // 25 minutes at 100 Hz: a 300 kB file that makes 288 MB at 48 kHz.
    const std::string slow = dir.file("slow.wav");
    write_file(slow, wav_bytes(100, 1, std::vector<std::int16_t>(25 * 60 * 100, 1000)));
    // The body runs in a child process, so the limit never reaches the other tests. std::exit
    // skips the destructors of local objects, so the child leaves the scratch folder in place for
    // the parent. Exit code 1 means the load failed, 2 that the length was wrong.
    EXPECT_EXIT(
        {
            limit_address_space(std::uint64_t{64} << 20);
            auto clip = load_clip(fast);
            if (!clip) {
                std::fprintf(stderr, "%s\n", clip.error().full_text().c_str());
                std::exit(1);
            }
            std::exit((*clip)->size() == 30u * 48000 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    // 150,000 frames x 480 make 72 million floats, far more than the 64 MiB left. The load must
    // return its error rather than let the failed allocation end the process.
    EXPECT_EXIT(
        {
            limit_address_space(std::uint64_t{64} << 20);
            auto clip = load_clip(slow);
            std::exit(
                !clip && clip.error().full_text() == slow + ": not enough memory to decode the clip" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LoadClip, RefusesFilesThatNameOtherFiles) {
    ScratchDir dir;
    const std::string target = dir.file("real.wav");
    // The file the lists name exists and is valid, so following the reference would succeed; a
    // refusal therefore shows that the list itself was rejected, not that its target was missing.
    write_file(target, wav_bytes(48000, 1, sine16(480, 440, 48000, 1)));
    struct Case {
        const char* name;
        std::string content;
    };
    for (const Case& c :
         {Case{"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nreal.wav\n#EXT-X-ENDLIST\n"},
          Case{"list.ffconcat", "ffconcat version 1.0\nfile 'real.wav'\n"},
          Case{"list.m3u", "#EXTM3U\nreal.wav\n"},
          Case{"list.sdp", "v=0\nc=IN IP4 127.0.0.1\nm=audio 5004 RTP/AVP 0\n"}}) {
        const std::string path = dir.file(c.name);
        write_file(path, c.content);
        auto e = load_clip(path);
        ASSERT_FALSE(e) << c.name;
        EXPECT_EQ(e.error().message().rfind(path + ": unrecognised audio format (", 0), 0u)
            << e.error().message();
    }
}

}  // namespace
