// Recording on real devices of a private PulseAudio server: while a tone
// plays into the microphone, a take of both tracks is written, the processed
// track holds exactly what the engine played, and recording costs the
// processing thread no allocation.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include <vlmx/testing/alloc_counter.hpp>

#include "../support.hpp"
#include "audio_engine/engine.hpp"
#include "audio_io/testing/pulse_server.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using audio_engine::engine::Engine;
using audio_io::testing::PulseServer;
using K = audio_core::pipeline::PipelineMode::Kind;

std::vector<float> read_wav(const std::filesystem::path& path, SF_INFO& info) {
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> out(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    return out;
}

std::vector<float> read_raw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) samples.push_back(x);
    return samples;
}

// The largest sample difference between `part` and the stretch of `whole`
// that matches it best.
float best_match(const std::vector<float>& whole, std::span<const float> part) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t at = 0; at + part.size() <= whole.size(); ++at) {
        float worst = 0.0f;
        for (std::size_t i = 0; i < part.size() && worst < best; ++i)
            worst = std::max(worst, std::abs(whole[at + i] - part[i]));
        best = std::min(best, worst);
    }
    return best;
}

TEST(EngineRecording, RecordsBothTracksOfARunningEngine) {
    PulseServer server;
    server.load_null_sink({.name = "feed", .description = "Feed"});
    server.load_remap_source({.name = "mic", .description = "Mic", .master = "feed.monitor", .channels = 1});
    // Mono, as the setup script makes it: a mono recorder of it hears exactly what was played.
    server.load_null_sink({.name = "vellumix", .description = "Vellumix Output", .channels = 1});
    server.set_default_sink("feed");
    const auto tone = server.folder() / "tone.wav";
    server.run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone.string(), "synth", "30", "sine",
                "300-900", "vol", "0.3"});
    auto player = server.run_async({"paplay", "--latency-msec=10", "-d", "feed", tone.string()});

    std::atomic<bool> watched{false};
    auto engine =
        Engine::start(make_pipeline(K::CleanVoice, std::make_unique<HookSuppressor>([&](std::size_t) {
                                        if (!watched.exchange(true)) vlmx::testing::watch_current_thread();
                                    })),
                      [] {
                          audio_engine::config::EngineConfig config;
                          config.input_device = "pulseaudio:mic";
                          config.output_device = "pulseaudio:vellumix";
                          return config;
                      }());
    ASSERT_TRUE(engine) << engine.error().message();
    std::this_thread::sleep_for(1500ms);  // past the output's start-up

    const auto played = server.folder() / "played.raw";
    auto monitor = server.run_async({"parec", "-d", "vellumix.monitor", "--raw", "--format=float32le",
                                     "--channels=1", "--rate=48000", "--latency-msec=20", played.string()});
    std::this_thread::sleep_for(500ms);
    const auto dir = server.folder() / "takes";
    std::filesystem::create_directory(dir);
    const audio_engine::recording::RecordRequest request{dir / "t-original.wav", dir / "t-processed.wav"};
    ASSERT_TRUE(engine->start_recording(request));
    const auto again = engine->start_recording(request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "a recording is already in progress");

    // Warnings (rare events, such as a trim after a stall on a busy machine)
    // may allocate; a window without a new warning must not.
    std::this_thread::sleep_for(300ms);
    int clean = 0;
    for (int window = 0; window < 4; ++window) {
        const std::size_t warnings = engine->status().warnings.size();
        const std::size_t before = vlmx::testing::watched_allocations();
        std::this_thread::sleep_for(500ms);
        const std::size_t allocations = vlmx::testing::watched_allocations() - before;
        if (engine->status().warnings.size() != warnings) continue;
        EXPECT_EQ(allocations, 0u) << "window " << window;
        ++clean;
    }
    EXPECT_GE(clean, 1);
    std::this_thread::sleep_for(500ms);
    auto summary = engine->stop_recording();
    std::this_thread::sleep_for(300ms);
    monitor.stop();
    player.stop();

    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_FALSE(summary->error);
    EXPECT_EQ(summary->dropped, 0u);
    EXPECT_NEAR(static_cast<double>(summary->samples), 3.0 * 48000, 0.3 * 48000);
    EXPECT_EQ(engine->stop_recording().error().message(), "no recording is in progress");

    SF_INFO o_info{}, p_info{};
    const auto original = read_wav(*request.original, o_info);
    const auto processed = read_wav(*request.processed, p_info);
    EXPECT_EQ(p_info.samplerate, 48000);
    EXPECT_EQ(p_info.channels, 1);
    EXPECT_LE(std::abs(static_cast<long>(original.size()) - static_cast<long>(processed.size())), 480);
    EXPECT_EQ(processed.size(), summary->samples);
    for (const auto& path : {*request.original, *request.processed}) {
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // The processed track is what went to the output: a stretch from its
    // middle is found in what the output's monitor heard. The output's drift
    // correction resamples by up to half a sample, which moves a 900 Hz tone
    // of 0.3 by at most 0.018: a match within 0.02 is the same signal, while
    // any other stretch of the sweep misses by the tone's own size. A busy
    // machine may make the output play a moment of silence into a stretch,
    // so one of several is enough.
    ASSERT_GT(processed.size(), 96000u);
    EXPECT_GT(rms(processed.data() + 48000, 48000), 0.05);
    const auto heard = read_raw(played);
    float closest = std::numeric_limits<float>::infinity();
    for (std::size_t at = 48000; at + 4800 <= processed.size() && closest >= 0.02f; at += 14400)
        closest = std::min(closest, best_match(heard, std::span(processed).subspan(at, 4800)));
    EXPECT_LT(closest, 0.02f) << "the processed track is not what the engine played";
}

}  // namespace
