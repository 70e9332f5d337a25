/*
 * Runs whole recordings and compares what finish() reports with what is on disk. A start yields a
 * Recorder and its RecordTap together; the tests push hops of samples through the tap while the
 * writer thread stores them, then read the files back through libsndfile or as raw bytes. Since
 * the writing happens on another thread, tests that depend on its progress sleep or retry, with a
 * deadline where a sink is meant to fail. Those disk failures come from substitute sinks passed to
 * start_with_sinks.
 */
#include "audio_recorder/recorder.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

#include "audio_recorder/wav_writer.hpp"
#include "support.hpp"

namespace {

using namespace audio_recorder;
using recorder_test::FailingSink;
using recorder_test::read_bytes;
using recorder_test::ScratchDir;

// A file that cannot be opened gives an empty vector, which then fails the caller's size check.
// The files are mono, so one frame is one sample.
std::vector<float> read_samples(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> out(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    return out;
}

// Each value tells the sample's place in the hop. Whole numbers of this size are exact in a float,
// so the tests can compare with ==.
std::vector<float> ramp(std::size_t n, float from) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
    return v;
}

TEST(Recorder, RefusesARequestWithoutPaths) {
    auto started = Recorder::start_with_options({}, 96000);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "no recording path given: at least one of original/processed is required");
}

// A refused start must leave the folder as it found it: no o.wav, and the 4 bytes of "keep" still
// in p.wav.
TEST(Recorder, AnExistingProcessedPathFailsAndRemovesTheNewOriginalFile) {
    ScratchDir dir;
    { std::ofstream(dir / "p.wav") << "keep"; }
    auto started = Recorder::start_with_options({dir / "o.wav", dir / "p.wav"}, 96000);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is<RecorderError::Exists>());
    EXPECT_FALSE(std::filesystem::exists(dir / "o.wav"));
    EXPECT_EQ(std::filesystem::file_size(dir / "p.wav"), 4u);  // left as it was
}

TEST(Recorder, WritesBothTracksAndReportsTheirDuration) {
    ScratchDir dir;
    auto started = Recorder::start_with_options({dir / "o.wav", dir / "p.wav"}, 96000);
    ASSERT_TRUE(started) << started.error().message();
    auto& [recorder, tap] = *started;
    const auto in = ramp(480, 0.0f), out = ramp(480, 1000.0f);
    // 200 hops of 480 make 96000 samples a track, 2 seconds at 48 kHz. A refused hop is dropped
    // whole, so pushing it again neither repeats nor loses samples.
    for (int hop = 0; hop < 200; ++hop) {
        while (!tap.push(in, out)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Pushed just before finish: still written, because the writer drains once more.
    const auto summary = recorder.finish();
    EXPECT_EQ(summary.written_original, 96000u);
    EXPECT_EQ(summary.written_processed, 96000u);
    EXPECT_EQ(summary.duration_sec, 2.0);
    EXPECT_FALSE(summary.error);
    EXPECT_EQ(summary.original, dir / "o.wav");

    const auto o = read_samples(dir / "o.wav"), p = read_samples(dir / "p.wav");
    ASSERT_EQ(o.size(), 96000u);
    ASSERT_EQ(p.size(), 96000u);
    // Sample 481 is the second one of the second hop, so 1. The last processed sample ends a hop
    // that starts at 1000: 1000 + 479 = 1479.
    EXPECT_EQ(o[481], 1.0f);
    EXPECT_EQ(p[95999], 1479.0f);
}

TEST(Recorder, ARecordingOfOneTrackTakesThatTracksSliceOnly) {
    ScratchDir dir;
    auto started = Recorder::start_with_options({std::nullopt, dir / "p.wav"}, 4800);
    ASSERT_TRUE(started);
    auto& [recorder, tap] = *started;
    EXPECT_TRUE(tap.push({}, ramp(480, 0.0f)));  // the missing original slice does not shorten the hop
    const auto summary = recorder.finish();
    EXPECT_EQ(summary.written_processed, 480u);
    EXPECT_EQ(summary.written_original, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "o.wav"));
    EXPECT_EQ(read_samples(dir / "p.wav").size(), 480u);
}

// The ring is one sample shorter than the hop. The hop is refused whole rather than cut to 479,
// and `dropped` counts it once, as 480, not once per track. A hop of exactly 479 then fits.
TEST(Recorder, AHopThatDoesNotFitIsDroppedFromBothTracks) {
    ScratchDir dir;
    auto started = Recorder::start_with_options({dir / "o.wav", dir / "p.wav"}, 479);
    ASSERT_TRUE(started);
    auto& [recorder, tap] = *started;
    EXPECT_FALSE(tap.push(ramp(480, 0.0f), ramp(480, 0.0f)));
    EXPECT_EQ(tap.dropped(), 480u);
    EXPECT_TRUE(tap.push(ramp(479, 7.0f), ramp(479, 7.0f)));
    const auto summary = recorder.finish();
    EXPECT_EQ(summary.dropped, 480u);
    EXPECT_EQ(summary.written_original, 479u);
    EXPECT_EQ(summary.written_processed, 479u);
    // The refused hop began with 0, so a first sample of 7 shows that none of it reached the file.
    EXPECT_EQ(read_samples(dir / "o.wav").front(), 7.0f);
}

// A requested capacity of 0 acts as 1: two samples are refused, one is taken.
TEST(Recorder, ARingOfNoCapacityHoldsOneSample) {
    ScratchDir dir;
    auto started = Recorder::start_with_options({dir / "o.wav", std::nullopt}, 0);
    ASSERT_TRUE(started);
    auto& [recorder, tap] = *started;
    const float one[2] = {0.5f, 0.25f};
    EXPECT_FALSE(tap.push(one, {}));
    EXPECT_TRUE(tap.push(std::span(one, 1), {}));
    EXPECT_EQ(recorder.finish().written_original, 1u);
}

TEST(Recorder, AWriteErrorStopsTheRecordingAndIsReported) {
    // The file a full disk leaves: created, but nothing could be written to it.
    ScratchDir dir;
    { std::ofstream created(dir / "o.wav"); }
    // The sink takes the writes, while the path names the file that the summary reports or, as
    // here, that is removed.
    auto started = Recorder::start_with_sinks({dir / "o.wav", std::nullopt}, std::make_unique<FailingSink>(),
                                              nullptr, 96000);
    ASSERT_TRUE(started);
    auto& [recorder, tap] = *started;
    EXPECT_FALSE(recorder.failure());
    const auto hop = ramp(480, 0.0f);
    // The first write happens once the 8 KiB buffer is full.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends at the first refused hop, which comes once the writer has hit the error. The first
    // buffer has room for (8192 - 68) / 4 = 2031 samples, so the fifth hop overfills it. The
    // deadline keeps a recorder that never fails from hanging the test.
    while (tap.push(hop, {}) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto dropped = tap.dropped();
    EXPECT_GE(dropped, 480u);
    // After a failure each hop is refused and still counted as dropped.
    EXPECT_FALSE(tap.push(hop, {}));
    EXPECT_EQ(tap.dropped(), dropped + 480);
    EXPECT_EQ(recorder.failure(), "write error: No space left on device") << "known before the take ends";
    const auto summary = recorder.finish();
    ASSERT_TRUE(summary.error);
    EXPECT_EQ(*summary.error, "write error: No space left on device");
    // No more than the 2031 samples of the first buffer can have been accepted, which is below
    // 8192 / 4 = 2048.
    EXPECT_LT(summary.written_original, 2048u);
    EXPECT_FALSE(summary.original) << "a file that is not a WAV is no take";
    EXPECT_FALSE(std::filesystem::exists(dir / "o.wav"));
}

// A disk that fills up inside a buffer and before the first header
// refresh: the take keeps the whole samples that reached the disk, in a
// file whose header says how many.
TEST(Recorder, ATakeCutShortByAFullDiskKeepsWhatReachedItAsAWav) {
    ScratchDir dir;
    const auto path = dir / "o.wav";
    auto file = create_file(path);
    ASSERT_TRUE(file);
    constexpr std::uint64_t kRoom = kWavHeaderBytes + 3 * 8192 + 1234 + 2;  // ends inside a sample
    // The sink measures room from its current position and follows seeks, so the header can still
    // be rewritten in place once the data has used up the room.
    auto started = Recorder::start_with_sinks(
        {path, std::nullopt}, std::make_unique<recorder_test::FillingSink>(std::move(*file), kRoom), nullptr,
        96000);
    ASSERT_TRUE(started);
    auto& [recorder, tap] = *started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each hop starts where the last one ended, so a sample's value is its index in the whole
    // take. Three buffers of 8192 bytes go through and the fourth fails, long before the
    // one-second header refresh.
    for (float at = 0; tap.push(ramp(480, at), {}) && std::chrono::steady_clock::now() < deadline;
         at += 480) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto summary = recorder.finish();
    EXPECT_EQ(summary.error, "write error: No space left on device");
    ASSERT_TRUE(summary.original) << "what was recorded is kept";
    constexpr std::uint64_t kSamples = (kRoom - kWavHeaderBytes) / 4;
    EXPECT_EQ(summary.written_original, kSamples);
    EXPECT_EQ(std::filesystem::file_size(path), kWavHeaderBytes + 4 * kSamples);
    const auto samples = read_samples(path);
    ASSERT_EQ(samples.size(), kSamples);
    // The last value equals the last index, so the samples kept are the first ones, without a gap.
    EXPECT_EQ(samples.back(), static_cast<float>(kSamples - 1));
}

// With nothing pushed, finish() names no take for either track, and the files made at the start
// are gone.
TEST(Recorder, ATakeWithoutASampleLeavesNoFile) {
    ScratchDir dir;
    auto started = Recorder::start_with_options({dir / "o.wav", dir / "p.wav"}, 960);
    ASSERT_TRUE(started);
    const auto summary = started->first.finish();
    EXPECT_FALSE(summary.original);
    EXPECT_FALSE(summary.processed);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Recorder, TheHeaderFollowsTheDataWhileRecording) {
    ScratchDir dir;
    auto started = Recorder::start_with_options({dir / "o.wav", std::nullopt}, 96000);
    ASSERT_TRUE(started);
    auto& [recorder, tap] = *started;
    ASSERT_TRUE(tap.push(ramp(48000, 0.0f), {}));
    // Longer than the one-second refresh interval plus the writer's 10 ms poll, so one refresh has
    // run by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const auto bytes = read_bytes(dir / "o.wav");
    ASSERT_GE(bytes.size(), kWavHeaderBytes);
    std::uint32_t data_size = 0;
    // The data size is the last field of the 68-byte header, at 68 - 4 = 64.
    std::memcpy(&data_size, bytes.data() + 64, 4);
    EXPECT_EQ(data_size, 48000u * 4u);  // refreshed after a second, with the buffer written out
    EXPECT_EQ(bytes.size(), kWavHeaderBytes + data_size);
    // Called only after the checks, so the sizes read above come from the refresh and not from
    // finalising.
    recorder.finish();
}

TEST(Recorder, DroppingAnUnfinishedRecorderFinishesItsFiles) {
    ScratchDir dir;
    {
        // The inner scope destroys the recorder and the tap without finish(). The file is read
        // right after it, so the destructor must have waited until the samples were written.
        auto started = Recorder::start_with_options({dir / "o.wav", std::nullopt}, 960);
        ASSERT_TRUE(started);
        ASSERT_TRUE(started->second.push(ramp(960, 0.0f), {}));
    }
    EXPECT_EQ(read_samples(dir / "o.wav").size(), 960u);
}

TEST(RecordTap, PushesWithoutAllocating) {
    ScratchDir dir;
    auto started = Recorder::start_with_options({dir / "o.wav", dir / "p.wav"}, 96000);
    ASSERT_TRUE(started);
    auto& [recorder, tap] = *started;
    // Built before the scope starts counting, since ramp() itself allocates.
    const auto hop = ramp(480, 0.0f);
    vlmx::testing::AllocationScope scope;
    // The result is ignored on purpose: 2000 hops are 960000 samples a track against a ring of
    // 96000, and neither a taken nor a refused hop may allocate.
    for (int i = 0; i < 2000; ++i) (void)tap.push(hop, hop);
    EXPECT_EQ(scope.count(), 0u);
    recorder.finish();
}

}  // namespace
