// The whole engine on simulated devices: audio through the chain at the
// reported latency, start-up failures and time-outs, failures of the
// processing thread, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include "audio_engine/engine.hpp"
#include "noise_suppression/rnnoise.hpp"
#include "support.hpp"

namespace {

using namespace engine_test;
using audio_engine::engine::Engine;
using audio_engine::status::EngineStatus;
using K = audio_core::pipeline::PipelineMode::Kind;
using namespace std::chrono_literals;

float sine(std::size_t i) {
    return 0.5f *
           static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
}

// Seeded Gaussian white noise of the given deviation.
float noise(std::size_t i, float sigma = 0.1f) {
    static const std::vector<float> table = [] {
        std::mt19937 rng(7);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<float> t(4 * 48000);
        for (float& x : t) x = g(rng);
        return t;
    }();
    return sigma * table[i % table.size()];
}

// Two seconds of a 1 kHz tone, then noise (whose delay is unambiguous).
float tone_then_noise(std::size_t i) { return i < 2 * 48000 ? sine(i) : noise(i); }

TEST(EngineSimulated, SineComesOutAtTheSameLevelWithTheReportedLatency) {
    auto started = Engine::start_simulated(make_pipeline(K::Original), sim_config());
    ASSERT_TRUE(started) << started.error().message();
    Engine& engine = started->engine;
    ASSERT_TRUE(engine.send(audio_core::pipeline::SetEchoCancellation{true}));
    SimDriver driver(std::move(started->capture), std::move(started->playback), tone_then_noise, 3.0);
    driver.finish();
    const EngineStatus st = engine.status();
    ASSERT_TRUE(st.running());
    EXPECT_TRUE(st.simulated);
    EXPECT_EQ(st.input.name, "simulated input");
    EXPECT_EQ(st.output.name, "simulated output");
    EXPECT_EQ(st.hop, 480u);
    EXPECT_FALSE(st.realtime.has_value());  // not asked for
    EXPECT_FALSE(st.model.has_value());
    // No echo stage: nothing to report but the strength, even when asked for.
    EXPECT_FALSE(st.echo.available);
    EXPECT_FALSE(st.echo.enabled);
    EXPECT_EQ(st.echo.reference, audio_engine::shared::ReferenceState::Idle);
    EXPECT_EQ(st.echo.strength, 0.5f);
    EXPECT_TRUE(st.echo.reference_detail.empty());

    using namespace audio_engine::status;
    EXPECT_NEAR(st.latency[kModelAndLimiter], 2.0, 0.01);  // the limiter's look-ahead
    EXPECT_NEAR(st.latency[kInputBuffer], 256.0 / 48.0, 0.01);
    EXPECT_NEAR(st.latency[kOutputBuffer], 128.0 / 48.0, 0.01);
    if (kHopsKeepUp) {
        // The tone's level from 1.0 s to 1.9 s.
        const auto& in = driver.input();
        const auto& out = driver.output();
        const double level = db(rms(out.data() + 48000, 43200) / rms(in.data() + 48000, 43200));
        EXPECT_NEAR(level, 0.0, 1.0);

        // The delay from a sample's recording to its pull for playing matches
        // the reported latency, less the output buffer that a real device would
        // still play it through. The playback fill is sampled just before each
        // hop is written, at the low point of its saw-tooth, so the figure reads
        // a little short of the samples' true time in the ring.
        const double lag_ms = static_cast<double>(best_lag(in, out, 2 * 48000 + 28800, 9600, 4800)) / 48.0;
        EXPECT_NEAR(lag_ms, st.latency_ms - st.latency[kOutputBuffer], 4.0) << "latency " << st.latency_ms;
    }
    const auto summary = std::move(engine).stop();
    EXPECT_FALSE(summary.failure.has_value());
    if (kHopsKeepUp) {
        EXPECT_GT(summary.metrics.frames, 250u);
    }
}

TEST(EngineSimulated, RnnoiseInCleanVoiceReducesNoise) {
    auto started = Engine::start_simulated(
        make_pipeline(K::CleanVoice, std::make_unique<noise_suppression::rnnoise::RnnoiseSuppressor>(100.0f)),
        sim_config());
    ASSERT_TRUE(started) << started.error().message();
    // Steady background noise of -34 dBFS.
    auto hiss = [](std::size_t i) { return noise(i, 0.02f); };
    SimDriver driver(std::move(started->capture), std::move(started->playback), hiss, 3.0);
    driver.finish();
    const EngineStatus st = started->engine.status();
    EXPECT_EQ(st.model, "RNNoise");
    EXPECT_EQ(st.suppressor_state, 3);  // running
    EXPECT_EQ(st.controls.mode, audio_core::pipeline::PipelineMode::named(K::CleanVoice));
    if (kHopsKeepUp) {
        const auto& in = driver.input();
        const auto& out = driver.output();
        const double reduction = db(rms(out.data() + 96000, 48000) / rms(in.data() + 96000, 48000));
        EXPECT_LT(reduction, -6.0);
    }
    // The suppressor's delay is part of the reported latency.
    EXPECT_NEAR(st.latency[audio_engine::status::kModelAndLimiter], 12.0, 0.01);
}

// A pass-through suppressor that counts full-scale hops as the deep-filtering
// one does.
class ClipCountingSuppressor final : public audio_core::suppressor::NoiseSuppressor {
public:
    std::string_view name() const override { return "clip-counting"; }
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t hop_size() const override { return 480; }
    std::size_t delay_samples() const override { return 0; }
    std::size_t warmup_frames() const override { return 0; }
    void set_attenuation_limit_db(float) override {}
    std::expected<void, audio_core::suppressor::SuppressorError> process(std::span<const float> in,
                                                                         std::span<float> out) override {
        if (std::ranges::any_of(in, [](float x) { return std::abs(x) > 0.9999f; })) ++clipped_;
        std::ranges::copy(in, out.begin());
        return {};
    }
    std::uint64_t clipped_input_hops() const override { return clipped_; }

private:
    std::uint64_t clipped_ = 0;
};

TEST(EngineSimulated, ClippedInputGivesOneWarningWithItsCount) {
    auto started = Engine::start_simulated(
        make_pipeline(K::CleanVoice, std::make_unique<ClipCountingSuppressor>()), sim_config());
    ASSERT_TRUE(started) << started.error().message();
    auto square = [](std::size_t i) { return i % 96 < 48 ? 1.0f : -1.0f; };
    SimDriver driver(std::move(started->capture), std::move(started->playback), square, 1.0);
    driver.finish();
    const EngineStatus st = started->engine.status();
    const auto clipping = std::ranges::count_if(
        st.warnings, [](const std::string& w) { return w.starts_with("Possible clipping detected"); });
    EXPECT_EQ(clipping, 1) << testing::PrintToString(st.warnings);
}

// One second of silence, one of syllables (0.3 s of a voiced 150 Hz buzz in
// every 0.5 s), then silence again.
float silence_syllables_silence(std::size_t i) {
    if (i < 48000 || i >= 2 * 48000) return 0.0f;
    const std::size_t in_cycle = i % 24000;
    if (in_cycle >= 14400) return 0.0f;
    const double t = static_cast<double>(i) / 48000.0;
    double buzz = 0.0;
    for (int harmonic = 1; harmonic <= 6; ++harmonic)
        buzz += std::sin(2.0 * std::numbers::pi * 150.0 * harmonic * t) / harmonic;
    return static_cast<float>(0.15 * buzz);
}

TEST(EngineSimulated, TheSpeechFlagFollowsTheVoiceAndStaysDownInSilence) {
    auto started = Engine::start_simulated(make_pipeline(K::Original), sim_config());
    ASSERT_TRUE(started) << started.error().message();
    Engine& engine = started->engine;
    SimDriver driver(std::move(started->capture), std::move(started->playback), silence_syllables_silence,
                     3.5);
    // The driver records in real time, so for most of the first second the
    // engine has heard nothing but silence, however late it runs.
    const auto voice_begins = std::chrono::steady_clock::now() + 800ms;
    bool up_in_silence = false;
    while (std::chrono::steady_clock::now() < voice_begins) {
        up_in_silence |= engine.status().speech_active;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(up_in_silence);
    EXPECT_TRUE(eventually([&] { return engine.status().speech_active; }));
    driver.finish();
    // The trailing silence takes it down again.
    EXPECT_TRUE(eventually([&] { return !engine.status().speech_active; }));
    EXPECT_GT(engine.status().speech_hops, 0u);
}

// An opener that blocks until released, and records its destruction.
class BlockingOpener final : public audio_engine::devices::DeviceOpener {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::atomic<bool> destroyed{false};
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            cv.notify_all();
        }
    };
    explicit BlockingOpener(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    ~BlockingOpener() override { gate_->destroyed.store(true); }
    std::expected<audio_engine::devices::Setup, audio_engine::error::EngineError> open(
        std::uint64_t, audio_engine::devices::DevicePick, audio_engine::devices::DevicePick) override {
        std::unique_lock lock(gate_->mutex);
        gate_->cv.wait(lock, [&] { return gate_->open; });
        return std::unexpected(audio_engine::error::EngineError::startup("no devices here"));
    }

private:
    std::shared_ptr<Gate> gate_;
};

TEST(EngineLaunch, AnOpenerThatNeverAnswersTimesOutAndItsThreadEndsOnItsOwn) {
    auto gate = std::make_shared<BlockingOpener::Gate>();
    auto config = sim_config().engine;
    config.open_timeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto engine = Engine::launch(make_pipeline(), config, true, std::make_unique<BlockingOpener>(gate), {});
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(),
              "engine start-up failed: timed out waiting for the processing thread to open the devices");
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    EXPECT_FALSE(gate->destroyed.load());
    gate->release();
    EXPECT_TRUE(eventually([&] { return gate->destroyed.load(); }));
}

TEST(EngineLaunch, AnOpenFailureIsReturnedAfterTheThreadEnded) {
    auto gate = std::make_shared<BlockingOpener::Gate>();
    gate->release();
    auto engine = Engine::launch(make_pipeline(), sim_config().engine, true,
                                 std::make_unique<BlockingOpener>(gate), {});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message(), "engine start-up failed: no devices here");
    EXPECT_TRUE(gate->destroyed.load());  // joined: the thread's objects are gone
}

TEST(EngineLaunch, ARoomThatCannotBeBuiltFailsTheStart) {
    auto config = sim_config();
    auto room = audio_engine::config::RoomEngineConfig::with_role(
        "Desk", *room::secret::SocketAddress::parse("127.0.0.1:0"), audio_engine::room::role::Host{});
    room.sample_rate = 44100;
    config.engine.room = room;
    auto started = Engine::start_simulated(make_pipeline(), config);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "engine start-up failed: The room's sample rate must be 16000, 32000 or 48000 Hz.");
}

TEST(EngineLaunch, WithoutARoomTheModeCannotBeSet) {
    auto started = Engine::start_simulated(make_pipeline(), sim_config());
    ASSERT_TRUE(started);
    const auto refused = started->engine.room_set_mode(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "this engine is not in a room");
    EXPECT_FALSE(started->engine.status().room);
}

TEST(EngineSimulated, AThrowingPipelineFailsWithTheProcessingThreadText) {
    auto hook = [](std::size_t call) {
        if (call == 40) throw std::runtime_error("boom");
    };
    auto started = Engine::start_simulated(
        make_pipeline(K::CleanVoice, std::make_unique<HookSuppressor>(hook)), sim_config());
    ASSERT_TRUE(started) << started.error().message();
    SimDriver driver(std::move(started->capture), std::move(started->playback), sine, 1.0);
    driver.finish();
    ASSERT_TRUE(eventually([&] { return !started->engine.status().running(); }));
    EXPECT_EQ(started->engine.status().failure(), "processing thread panicked");
    EXPECT_TRUE(started->engine.send(audio_core::pipeline::SetMasterMuted{true})
                    .error()
                    .is<audio_engine::error::EngineError::NotRunning>());
    const auto summary = std::move(started->engine).stop();
    EXPECT_EQ(summary.failure, "processing thread panicked");
}

TEST(EngineSimulated, ShutdownTwiceIsHarmlessAndStopStillSummarises) {
    auto started = Engine::start_simulated(make_pipeline(), sim_config());
    ASSERT_TRUE(started);
    Engine& engine = started->engine;
    EXPECT_EQ(engine.frame_budget(), 10ms);
    engine.shutdown();
    engine.shutdown();
    const EngineStatus st = engine.status();
    EXPECT_TRUE(std::holds_alternative<audio_engine::status::Stopped>(st.state));
    const auto summary = std::move(engine).stop();
    EXPECT_FALSE(summary.failure.has_value());
    EXPECT_TRUE(std::holds_alternative<audio_engine::status::Stopped>(summary.status.state));
}

TEST(EngineSimulated, ALostSimulatedDeviceEndsTheEngineWithTheLossMessage) {
    auto started = Engine::start_simulated(make_pipeline(), sim_config());
    ASSERT_TRUE(started);
    started->capture.stats()->device_lost.store(true);
    ASSERT_TRUE(eventually([&] { return !started->engine.status().running(); }));
    EXPECT_EQ(started->engine.status().failure(), "device loss: input device lost");
}

TEST(EngineSimulated, ReopenableDevicesRecoverALossAndAudioReachesTheNewRing) {
    audio_engine::sim::SimDevices devices;
    audio_engine::sim::SimCapture mic(devices);
    audio_engine::sim::SimPlayback speaker(devices);
    std::vector<float> block(480, 0.0f);
    EXPECT_FALSE(mic.push(block));
    EXPECT_FALSE(speaker.fill(block));

    auto engine = Engine::start_simulated_with(make_pipeline(), sim_config(), devices);
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_TRUE(mic.push(block));
    devices.with_state([](audio_engine::sim::State& s) { s.playback->stats()->device_lost.store(true); });
    // Recovered once the microphone delivers to the reopened devices.
    ASSERT_TRUE(eventually([&] {
        (void)mic.push(block);
        return engine->status().recoveries == 1;
    }));
    const EngineStatus st = engine->status();
    ASSERT_TRUE(st.running());
    ASSERT_FALSE(st.warnings.empty());
    EXPECT_TRUE(st.warnings.back().starts_with("output device recovered after 0.")) << st.warnings.back();
    EXPECT_TRUE(st.warnings.back().ends_with(" s (now: simulated output)")) << st.warnings.back();

    // The new rings carry audio again: a tone pushed in comes out.
    std::vector<float> tone(480);
    std::vector<float> out(480);
    double energy = 0.0;
    for (int i = 0; i < 100 && energy == 0.0; ++i) {
        for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = sine(k + 480 * i);
        EXPECT_TRUE(mic.push(tone));
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(speaker.fill(out));
        energy = rms(out.data(), out.size());
    }
    EXPECT_GT(energy, 0.1);
}

struct CallbackCase {
    std::size_t first_block;            // output callback frames for the first 1.5 s
    std::size_t later_block;            // and afterwards
    std::uint32_t asked;                // the output buffer asked for
    std::vector<std::string> warnings;  // beginnings of the expected warnings, in order
    std::string ending;                 // of the last warning
};

class OutputCallbacks : public testing::TestWithParam<CallbackCase> {};

TEST_P(OutputCallbacks, LongCallbacksRaiseTheTargetFillOrWarn) {
    const CallbackCase& c = GetParam();
    auto config = sim_config();
    config.engine.output_target_fill_ms = 15.0f;
    config.output_buffer_frames = c.asked;
    auto started = Engine::start_simulated(make_pipeline(), config);
    ASSERT_TRUE(started);
    auto blocks = [c](std::size_t pulled) { return pulled < 72000 ? c.first_block : c.later_block; };
    SimDriver driver(std::move(started->capture), std::move(started->playback), sine, 3.5, 256, blocks);
    driver.finish();
    const auto st = started->engine.status();
    std::vector<std::string> callback_warnings;
    for (const auto& w : st.warnings) {
        if (w.starts_with("output device callback")) callback_warnings.push_back(w);
    }
    ASSERT_EQ(callback_warnings.size(), c.warnings.size()) << testing::PrintToString(st.warnings);
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
        EXPECT_TRUE(callback_warnings[i].starts_with(c.warnings[i])) << callback_warnings[i];
    }
    if (!callback_warnings.empty()) {
        EXPECT_TRUE(callback_warnings.back().ends_with(c.ending)) << callback_warnings.back();
    }
    EXPECT_EQ(st.output.callback_frames, c.later_block);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, OutputCallbacks,
    testing::Values(
        CallbackCase{128, 128, 128, {}, ""},
        CallbackCase{
            2048,
            2048,
            2048,
            {"output device callback (2048 frames, 42.7 ms) exceeds the output target fill (15.0 ms) minus "
             "the 3 ms margin; target fill raised to 45.7 ms (+30.7 ms latency, "},
            " ms of silence inserted once). Request a smaller buffer to avoid the extra latency"},
        CallbackCase{
            3000,
            3000,
            3000,
            {"output device callback (3000 frames, 62.5 ms) exceeds the output target fill (15.0 ms) minus "
             "the 3 ms margin; target fill raised to 60.0 ms (+45.0 ms latency, "},
            "Request a smaller buffer to avoid the extra latency"},
        CallbackCase{
            3000,
            3600,
            3600,
            {"output device callback (3000 frames, 62.5 ms) exceeds the output target fill (15.0 ms) minus "
             "the 3 ms margin; target fill raised to 60.0 ms",
             "output device callback (3600 frames, 75.0 ms) is longer than the 60 ms the output target fill "
             "may be raised to (now 60.0 ms); expect underruns. Request a smaller buffer"},
            "expect underruns. Request a smaller buffer"},
        // Callbacks longer than asked for are the device's own floor: no
        // advice to ask for less.
        CallbackCase{
            2048,
            2048,
            128,
            {"output device callback (2048 frames, 42.7 ms) exceeds the output target fill (15.0 ms) minus "
             "the 3 ms margin; target fill raised to 45.7 ms (+30.7 ms latency, "},
            " ms of silence inserted once). The output device delivers callbacks longer than the 128 frames "
            "asked for"},
        CallbackCase{
            3000,
            3600,
            128,
            {"output device callback (3000 frames, 62.5 ms) exceeds",
             "output device callback (3600 frames, 75.0 ms) is longer than the 60 ms the output target fill "
             "may be raised to (now 60.0 ms); expect underruns. The output device delivers callbacks longer "
             "than the 128 frames asked for"},
            "asked for"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// An output device that stops taking audio for a while (as a sink does that
// starts draining late) leaves the ring far above its target while the
// processing thread keeps time: the one trim's warning names the device, not
// a stall.
TEST(EngineSimulated, ARingTheDeviceLeftFullIsNotCalledAStall) {
    auto started = Engine::start_simulated(make_pipeline(), sim_config());
    ASSERT_TRUE(started);
    std::thread device([&] {
        std::vector<float> in(256, 0.0f), out(128);
        const auto start = std::chrono::steady_clock::now();
        std::size_t pushed = 0, pulled = 0;
        constexpr std::size_t kPauseFrom = 48000, kPauseFrames = 19200;  // 0.4 s without a request
        while (pushed < 3 * 48000) {
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = static_cast<std::size_t>(t * 48000.0);
            while (pushed + in.size() <= due) {
                for (std::size_t i = 0; i < in.size(); ++i) in[i] = sine(pushed + i);
                started->capture.push_interleaved<float>(std::span<const float>(in));
                pushed += in.size();
            }
            // After the pause the device takes audio at its rate again, never catching up.
            const std::size_t out_due =
                due < kPauseFrom ? due : std::max(due, kPauseFrom + kPauseFrames) - kPauseFrames;
            while (pulled + out.size() <= out_due) {
                started->playback.fill_interleaved<float>(std::span<float>(out));
                pulled += out.size();
            }
            std::this_thread::sleep_for(500us);
        }
    });
    device.join();
    const auto st = started->engine.status();
    EXPECT_GE(st.output_fill_trims, 1u);
    const auto far = std::find_if(st.warnings.begin(), st.warnings.end(), [](const std::string& w) {
        return w.starts_with("output ring stayed far above");
    });
    ASSERT_NE(far, st.warnings.end()) << testing::PrintToString(st.warnings);
    // Where hops do not keep up, the processing thread does stall as well.
    if (kHopsKeepUp) {
        EXPECT_NE(far->find(" ms (the output device did not take its audio in time); "), std::string::npos)
            << *far;
    }
}

// Holds the processing thread inside a hop while `hold` is set, and records
// the destruction of the suppressor that waits on it (with the pipeline, on
// the processing thread's way out).
struct HoldGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;
    std::atomic<bool> holding{false};
    std::atomic<bool> destroyed{false};
    void set_hold(bool value) {
        std::lock_guard lock(mutex);
        hold = value;
        cv.notify_all();
    }
    void wait_while_held() {
        std::unique_lock lock(mutex);
        if (!hold) return;
        holding.store(true);
        cv.wait(lock, [&] { return !hold; });
    }
};

std::unique_ptr<HookSuppressor> held_suppressor(std::shared_ptr<HoldGate> gate) {
    struct Mark {
        std::shared_ptr<HoldGate> gate;
        ~Mark() { gate->destroyed.store(true); }
    };
    auto mark = std::make_shared<Mark>(gate);
    return std::make_unique<HookSuppressor>([gate, mark](std::size_t) { gate->wait_while_held(); });
}

TEST(EngineSimulated, AThreadThatDoesNotStopIsAbandonedAndEndsOnItsOwnLater) {
    auto gate = std::make_shared<HoldGate>();
    auto config = sim_config();
    config.engine.warmup_hops = 0;
    auto started = Engine::start_simulated(make_pipeline(K::CleanVoice, held_suppressor(gate)), config);
    ASSERT_TRUE(started);
    gate->set_hold(true);
    std::vector<float> block(960, 0.1f);
    started->capture.push_interleaved<float>(block);
    ASSERT_TRUE(eventually([&] { return gate->holding.load(); }));

    const auto t0 = std::chrono::steady_clock::now();
    const auto summary = std::move(started->engine).stop();
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(summary.failure, "processing thread did not stop in time and was abandoned");
    EXPECT_FALSE(gate->destroyed.load());

    // Everything the thread still uses is its own or shared with it: let go,
    // it sees the stop request and ends, freeing the pipeline.
    gate->set_hold(false);
    EXPECT_TRUE(eventually([&] { return gate->destroyed.load(); }));
}

}  // namespace

// A microphone whose clock is off by `ppm` against the output's: the drift
// loop follows what it can with nothing trimmed; what it cannot follow is
// trimmed or padded, said once, and the latency stays bounded while the
// voice flows.
struct ClockCase {
    const char* name;
    double ppm;
    double seconds;
    double max_latency_ms;
    bool off;  // beyond drift correction: one warning, trims or padding allowed
};

class MisclockedInput : public testing::TestWithParam<ClockCase> {};

TEST_P(MisclockedInput, KeepsTheLatencyBoundedAndTheVoiceFlowing) {
    const ClockCase& c = GetParam();
    auto started = Engine::start_simulated(make_pipeline(), sim_config());
    ASSERT_TRUE(started);
    SimDriver driver(
        std::move(started->capture), std::move(started->playback), sine, c.seconds, 256,
        [](std::size_t) { return std::size_t{128}; }, 1.0 + c.ppm * 1e-6);
    driver.finish();
    const auto st = started->engine.status();
    ASSERT_TRUE(st.running());
    EXPECT_LT(st.latency_ms, c.max_latency_ms);
    const auto clock_warnings = std::count_if(
        st.warnings.begin(), st.warnings.end(),
        [](const std::string& w) { return w.starts_with("input device clock is off: it delivers 20 % "); });
    EXPECT_EQ(clock_warnings, c.off ? 1 : 0) << testing::PrintToString(st.warnings);
    // One cause, one warning: the trims the clock forces are not a second one.
    if (c.off) {
        EXPECT_EQ(st.warnings.size(), 1u) << testing::PrintToString(st.warnings);
    }
    if (!c.off) {
        EXPECT_EQ(st.output_fill_trims, 0u);
        EXPECT_EQ(st.input_trims, 0u);
        EXPECT_LT(st.output_underrun_samples, 4800u) << "underruns beyond the start";
    }
    // The last second still carries the tone.
    const auto& out = driver.output();
    EXPECT_GT(db(rms(out.data() + out.size() - 48000, 48000)), -20.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, MisclockedInput,
                         testing::Values(ClockCase{"fast1000ppm", 1000.0, 6.0, 60.0, false},
                                         ClockCase{"slow1000ppm", -1000.0, 6.0, 60.0, false},
                                         ClockCase{"fast20percent", 200000.0, 7.0, 100.0, true},
                                         ClockCase{"slow20percent", -200000.0, 7.0, 100.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });
