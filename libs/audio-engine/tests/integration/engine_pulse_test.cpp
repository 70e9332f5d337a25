// The engine on real devices of a private PulseAudio server: a microphone
// remapped from a null sink that a player feeds with speech, and the
// `vellumix` null sink as the output. Voice goes in, the cleaned voice comes
// out, and a lost output sink is recovered or given up on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support.hpp"
#include "audio_engine/engine.hpp"
#include "audio_io/testing/pulse_server.hpp"
#include "audio_io/testing/timing.hpp"
#include "noise_suppression/rnnoise.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using audio_engine::engine::Engine;
using audio_io::testing::PulseServer;
using K = audio_core::pipeline::PipelineMode::Kind;

struct Devices {
    PulseServer server;
    std::uint32_t feed = 0;
    std::uint32_t mic = 0;
    std::uint32_t output = 0;
    std::filesystem::path speech;

    Devices() {
        feed = server.load_null_sink({.name = "feed", .description = "Feed"});
        mic = server.load_remap_source(
            {.name = "mic", .description = "Studio Mic", .master = "feed.monitor", .channels = 1});
        load_output();
        // The default sink is the feed, so that nothing else plays into the output.
        server.set_default_sink("feed");
        speech = server.folder() / "speech.wav";
        server.run(
            {"espeak-ng", "-w", speech.string(),
             "The quick brown fox jumps over the lazy dog. Testing the voice chain, one, two, three."});
    }
    void load_output() {
        output = server.load_null_sink({.name = "vellumix", .description = "Vellumix Output", .channels = 2});
    }
    // Plays the speech into the microphone's sink, over and over.
    audio_io::testing::Process play() {
        return server.run_async(
            {"sh", "-c", "while :; do paplay --latency-msec=10 -d feed " + speech.string() + "; done"});
    }
    // Records the output sink's monitor as raw mono float samples.
    audio_io::testing::Process record(const std::filesystem::path& file) {
        return server.run_async({"parec", "-d", "vellumix.monitor", "--raw", "--format=float32le",
                                 "--channels=1", "--rate=48000", "--latency-msec=20", file.string()});
    }
};

audio_engine::config::EngineConfig real_config() {
    audio_engine::config::EngineConfig config;
    config.input_device = "pulseaudio:mic";
    config.output_device = "pulseaudio:vellumix";
    return config;
}

Engine start_clean_voice(const audio_engine::config::EngineConfig& config) {
    auto engine = Engine::start(
        make_pipeline(K::CleanVoice, std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(100.0f)),
        config);
    if (!engine) throw std::runtime_error(engine.error().message());
    return std::move(*engine);
}

std::vector<float> read_raw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) samples.push_back(x);
    return samples;
}

double peak_rms(const std::vector<float>& x, std::size_t window = 4800) {
    double best = 0.0;
    for (std::size_t i = 0; i + window <= x.size(); i += window)
        best = std::max(best, rms(x.data() + i, window));
    return best;
}

TEST(EnginePulse, VoiceInCleanedVoiceOutWithRunningDevicesAndLatency) {
    Devices devices;
    Engine engine = start_clean_voice(real_config());
    const auto recorded = devices.server.folder() / "out.raw";
    auto recorder = devices.record(recorded);
    auto player = devices.play();
    std::this_thread::sleep_for(5s);
    const auto st = engine.status();
    player.stop();
    recorder.stop();

    ASSERT_TRUE(st.running()) << st.failure().value_or("");
    EXPECT_EQ(st.input.name, "Studio Mic");
    EXPECT_EQ(st.output.name, "Vellumix Output");
    EXPECT_EQ(st.input.rate, 48000u);
    EXPECT_EQ(st.output.channels, 2u);
    EXPECT_GT(st.input.callback_frames, 0u);
    EXPECT_GT(st.output.callback_frames, 0u);
    EXPECT_EQ(st.model, "RNNoise");
    EXPECT_GT(st.speech_hops, 10u);
    EXPECT_GT(st.output_hops, 50u);
    EXPECT_GT(st.latency_ms, 12.0);  // at least the suppressor's 10 ms and the limiter's 2 ms
    EXPECT_LT(st.latency_ms, 150.0);
    EXPECT_TRUE(st.realtime.has_value());
    for (double part : st.latency) EXPECT_GE(part, 0.0);

    const auto out = read_raw(recorded);
    ASSERT_GT(out.size(), 48000u) << "nothing recorded from the output";
    EXPECT_GT(db(peak_rms(out)), -40.0);  // speech came through
}

TEST(EnginePulse, AnOutputSinkThatComesBackIsRecovered) {
    Devices devices;
    Engine engine = start_clean_voice(real_config());
    auto player = devices.play();
    std::this_thread::sleep_for(1s);
    devices.server.unload_module(devices.output);
    ASSERT_TRUE(eventually([&] { return engine.status().recovery.has_value(); }, 3000ms));
    EXPECT_EQ(engine.status().recovery->device, "Vellumix Output");
    std::this_thread::sleep_for(2s);
    devices.load_output();
    ASSERT_TRUE(eventually([&] { return engine.status().recoveries == 1; }, 5000ms))
        << engine.status().warnings.size();
    auto st = engine.status();
    ASSERT_TRUE(st.running());
    EXPECT_FALSE(st.recovery.has_value());
    ASSERT_FALSE(st.warnings.empty());
    EXPECT_TRUE(st.warnings.back().starts_with("output device recovered after ")) << st.warnings.back();
    EXPECT_TRUE(st.warnings.back().ends_with(" s (now: Vellumix Output)")) << st.warnings.back();

    // Audio flows into the new sink.
    const auto recorded = devices.server.folder() / "after.raw";
    auto recorder = devices.record(recorded);
    const std::uint64_t hops_before = st.output_hops;
    std::this_thread::sleep_for(3s);
    recorder.stop();
    st = engine.status();
    EXPECT_GT(st.output_hops, hops_before + 20);
    EXPECT_GT(db(peak_rms(read_raw(recorded))), -40.0);
}

TEST(EnginePulse, AnOutputThatStaysAwayIsGivenUpOn) {
    Devices devices;
    auto config = real_config();
    config.recovery_timeout = 1500ms;
    config.recovery_interval = 500ms;
    Engine engine = start_clean_voice(config);
    devices.server.unload_module(devices.output);
    ASSERT_TRUE(eventually([&] { return !engine.status().running(); }, 5000ms));
    const auto failure = engine.status().failure().value_or("");
    EXPECT_TRUE(failure.starts_with("device loss: output device lost; not recovered after 1.")) << failure;
    EXPECT_NE(failure.find(" attempts, last error: "), std::string::npos) << failure;
    const auto summary = std::move(engine).stop();
    EXPECT_EQ(summary.failure, failure);
}

TEST(EnginePulse, TheOutputNeverFallsBackToALoudspeaker) {
    Devices devices;
    devices.server.load_null_sink({.name = "speakers", .description = "Built-in Speakers"});
    devices.server.set_default_sink("speakers");
    auto config = real_config();
    config.output_fallback = true;
    config.fallback_after_attempts = 1;
    config.recovery_interval = 200ms;
    config.recovery_timeout = 1500ms;
    Engine engine = start_clean_voice(config);
    devices.server.unload_module(devices.output);
    ASSERT_TRUE(eventually([&] { return !engine.status().running(); }, 5000ms));
    const auto st = engine.status();
    const std::string note =
        "not falling back to the system default output \"Built-in Speakers\": it looks like a loudspeaker, "
        "which "
        "would play the processed microphone into the room (feedback, privacy); still waiting for the "
        "original "
        "output device";
    EXPECT_EQ(std::count(st.warnings.begin(), st.warnings.end(), note), 1)
        << testing::PrintToString(st.warnings);
    const auto failure = st.failure().value_or("");
    EXPECT_TRUE(
        failure.ends_with(" attempts, last error: engine start-up failed: no output device matches "
                          "\"Vellumix Output\")"))
        << failure;
}

// The fallback takes the system default input, or another real microphone
// when the default is our own virtual microphone; the warning says which.
struct FallbackCase {
    const char* name;
    const char* default_source;
    const char* ending;
};

class InputFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(InputFallback, AnInputThatStaysAwayFallsBackAndReturnsWhenItIsBack) {
    Devices devices;
    devices.server.load_remap_source(
        {.name = "other", .description = "Other Mic", .master = "feed.monitor", .channels = 1});
    devices.server.load_remap_source({.name = "vellumix_mic",
                                      .description = "Vellumix Microphone",
                                      .master = "vellumix.monitor",
                                      .channels = 1});
    devices.server.set_default_source(GetParam().default_source);
    auto config = real_config();
    config.fallback_after_attempts = 1;
    config.recovery_interval = 200ms;
    auto player = devices.play();  // recovered once the other microphone delivers
    Engine engine = start_clean_voice(config);
    ASSERT_TRUE(eventually([&] { return engine.status().output_hops > 0; }, 5000ms))
        << "no voice came through";
    devices.server.unload_module(devices.mic);
    ASSERT_TRUE(eventually([&] { return engine.status().recoveries == 1; }, 5000ms));
    auto st = engine.status();
    ASSERT_TRUE(st.running());
    EXPECT_EQ(st.input.name, "Other Mic");
    const std::string& warning = st.warnings.back();
    EXPECT_TRUE(warning.starts_with("input device recovered after 0.")) << warning;
    EXPECT_TRUE(warning.ends_with(GetParam().ending)) << warning;

    // The chosen microphone comes back: the fallback ends by itself.
    devices.mic = devices.server.load_remap_source(
        {.name = "mic", .description = "Studio Mic", .master = "feed.monitor", .channels = 1});
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return engine.status().recoveries == 2; }, 2000ms))
        << "still on " << engine.status().input.name;
    st = engine.status();
    ASSERT_TRUE(st.running());
    EXPECT_EQ(st.input.name, "Studio Mic");
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2000ms);
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, InputFallback,
    testing::Values(FallbackCase{"theDefault", "other",
                                 " s (now: Other Mic); the original device did not come back, using the "
                                 "system default"},
                    FallbackCase{"anotherMicrophone", "vellumix_mic",
                                 " s (now: Other Mic); the original device did not come back and the system "
                                 "default is Vellumix's own device, using another microphone"}),
    [](const auto& info) { return std::string(info.param.name); });

// The microphone is unplugged while a call records the virtual microphone,
// and the server makes that virtual microphone the default input: the
// engine must not capture its own output. It waits, reports the input as
// being recovered, and takes the microphone back once it is plugged in.
TEST(EnginePulse, AnUnpluggedMicrophoneIsNeverReplacedByTheVirtualMicrophone) {
    Devices devices;
    devices.server.load_remap_source({.name = "vellumix_mic",
                                      .description = "Vellumix Microphone",
                                      .master = "vellumix.monitor",
                                      .channels = 1});
    devices.server.set_default_source("mic");
    auto config = real_config();
    config.fallback_after_attempts = 1;
    auto player = devices.play();
    Engine engine = start_clean_voice(config);
    ASSERT_TRUE(eventually([&] { return engine.status().output_hops > 0; }, 5000ms));

    devices.server.unload_module(devices.mic);
    devices.server.set_default_source("vellumix_mic");
    ASSERT_TRUE(eventually([&] { return engine.status().recovery.has_value(); }, 3000ms));
    // Three attempts, the later ones allowed to fall back.
    std::this_thread::sleep_for(3500ms);
    auto st = engine.status();
    ASSERT_TRUE(st.running());
    ASSERT_TRUE(st.recovery.has_value()) << "opened " << st.input.name;
    EXPECT_EQ(st.recovery->device, "Studio Mic");
    EXPECT_GE(st.recovery->attempts, 3u);
    EXPECT_EQ(devices.server.readers_of("vellumix_mic"), 0) << "the engine records its own output";

    devices.mic = devices.server.load_remap_source(
        {.name = "mic", .description = "Studio Mic", .master = "feed.monitor", .channels = 1});
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return engine.status().recoveries == 1; }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 2000ms);
    st = engine.status();
    EXPECT_EQ(st.input.name, "Studio Mic");

    // The voice reaches a recorder of the virtual microphone again.
    const auto recorded = devices.server.folder() / "call.raw";
    auto recorder =
        devices.server.run_async({"parec", "-d", "vellumix_mic", "--raw", "--format=float32le",
                                  "--channels=1", "--rate=48000", "--latency-msec=20", recorded.string()});
    std::this_thread::sleep_for(3s);
    recorder.stop();
    EXPECT_GT(db(peak_rms(read_raw(recorded))), -40.0);
}

// A microphone that delivers nothing yet: the output waits for the first hop
// instead of playing (and counting) silence that no hop could fill.
TEST(EnginePulse, TheOutputWaitsForTheFirstHopOfASilentMicrophone) {
    if (audio_io::testing::pipewire_by_default())
        GTEST_SKIP() << "pipewire-pulse's pipe source plays silence while nothing is written";
    PulseServer server;
    const auto pipe = server.folder() / "stalled";
    server.load_module("module-pipe-source",
                       {"source_name=stalled", "file=" + pipe.string(), "format=float32le", "rate=48000",
                        "channels=1", "source_properties=device.description=Stalled"});
    server.load_null_sink({.name = "vellumix", .description = "Vellumix Output"});
    audio_engine::config::EngineConfig config;
    config.input_device = "pulseaudio:stalled";
    config.output_device = "pulseaudio:vellumix";
    auto engine = Engine::start(make_pipeline(), config);
    ASSERT_TRUE(engine) << engine.error().message();
    std::this_thread::sleep_for(1s);
    const auto st = engine->status();
    EXPECT_TRUE(st.running());
    EXPECT_EQ(st.output_hops, 0u);
    EXPECT_GT(st.passes, 0u);
    EXPECT_EQ(st.output.callback_frames, 0u);
    EXPECT_EQ(st.output_underrun_samples, 0u);
}

// The null sinks of an idle server take their time to run a new stream: the
// microphone's first samples and the output's first request come late. None
// of that may look like a stall, on any machine however busy: nothing
// trimmed, no more silence than the first device requests may make, and a
// fill that stays near its target. How much silence a busy machine adds
// later is a figure of the engine_server_probe benchmark; here it is printed
// with the load the test saw.
TEST(EnginePulse, AnOrdinaryStartIsClean) {
    const std::string load_before = audio_io::testing::load_average();
    Devices devices;
    auto player = devices.play();
    Engine engine = start_clean_voice(real_config());
    std::this_thread::sleep_for(2s);
    const auto early = engine.status();
    std::this_thread::sleep_for(2s);
    const auto st = engine.status();
    player.stop();
    std::printf(
        "underrun samples %llu in the first 2 s, %llu in the next 2 s; trims %llu in the first 2 s, "
        "%llu in all; processing thread %s; load average %s before, %s after\n",
        static_cast<unsigned long long>(early.output_underrun_samples),
        static_cast<unsigned long long>(st.output_underrun_samples - early.output_underrun_samples),
        static_cast<unsigned long long>(early.output_fill_trims),
        static_cast<unsigned long long>(st.output_fill_trims),
        st.realtime.value_or(false) ? "real-time" : "ordinary", load_before.c_str(),
        audio_io::testing::load_average().c_str());
    ASSERT_TRUE(st.running()) << st.failure().value_or("");
    EXPECT_GT(st.output_hops, 50u);
    EXPECT_EQ(st.output_fill_trims, 0u);
    EXPECT_EQ(st.input_trims, 0u);
    // pipewire-pulse's first requests outrun the ring for a moment (a few
    // hundred samples of silence at the start).
    EXPECT_LE(early.output_underrun_samples, 1440u);
    for (const auto& warning : st.warnings) {
        EXPECT_FALSE(warning.starts_with("output ring stayed far above")) << warning;
        // pipewire-pulse grants 256-frame callbacks for the 128 asked for:
        // the target is sized for them at the open, with nothing to raise later.
        if (devices.server.pipewire()) {
            EXPECT_FALSE(warning.starts_with("output device callback")) << warning;
        }
    }
}

TEST(EnginePulse, AnUnknownDeviceFailsTheStartWithTheDeviceLayersText) {
    Devices devices;
    auto config = real_config();
    config.input_device = "No Such Mic";
    auto engine = Engine::start(make_pipeline(), config);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), "engine start-up failed: no input device matches \"No Such Mic\"");
}

}  // namespace
