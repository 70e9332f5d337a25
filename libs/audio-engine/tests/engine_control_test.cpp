// Control of a running engine: the message ring's limit, layer slots, and
// what the processing thread lets go being freed elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "audio_engine/engine.hpp"
#include "sound_library/noise.hpp"
#include "support.hpp"
#include "vlmx/testing/alloc_counter.hpp"

namespace {

using namespace engine_test;
using audio_engine::engine::Engine;
using audio_engine::error::EngineError;
using audio_engine::layers::LayerSpec;
using K = audio_core::pipeline::PipelineMode::Kind;
using namespace std::chrono_literals;

float tone(std::size_t i) { return 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i))); }

// The spec owns its generator through a `unique_ptr`, so every add or replace needs a fresh one.
// The seed is fixed, which keeps the noise the same from run to run.
LayerSpec noise_layer(std::string name, float volume_db = -20.0f) {
    return LayerSpec{
        std::move(name), "label",
        std::make_unique<sound_library::noise::NoiseGenerator>(1, sound_library::noise::NoiseColor::Pink),
        volume_db, false};
}

// Stalls the processing thread inside a hop until released.
struct Stall {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    // Atomic so that the test can poll it without the mutex; `released` is read and written under
    // the mutex.
    std::atomic<bool> stalled{false};
    void hold() {
        std::unique_lock lock(mutex);
        stalled.store(true);
        // Waiting gives up the mutex, which lets `release` in. The predicate covers spurious
        // wake-ups and a release that came before the hold, which then returns at once.
        cv.wait(lock, [&] { return released; });
    }
    void release() {
        // Setting the flag under the mutex keeps it from falling between the waiter's check and
        // its sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

TEST(EngineControl, AFullQueueRefusesTheMessageAndChangesNothing) {
    // Shared with the hook, which runs on the processing thread and keeps its own reference.
    auto stall = std::make_shared<Stall>();
    auto config = sim_config();
    config.engine.warmup_hops = 0;
    auto hook = [stall](std::size_t call) {
        if (call == 3) stall->hold();
    };
    auto started =
        Engine::start_simulated(make_pipeline(K::CleanVoice, std::make_unique<HookSuppressor>(hook)), config);
    ASSERT_TRUE(started) << started.error().message();
    Engine& engine = started->engine;
    // Five hops of 480 samples, enough for the suppressor to reach the call that stalls.
    std::vector<float> block(480 * 5, 0.1f);
    started->capture.push_interleaved<float>(block);
    // The thread must be stuck before the ring is filled. Otherwise it could take messages out
    // meanwhile and the count of 256 would prove nothing.
    ASSERT_TRUE(eventually([&] { return stall->stalled.load(); }));

    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(engine.send(audio_core::pipeline::SetMasterMuted{i % 2 == 0})) << i;
    }
    const bool muted = engine.controls().master_muted;
    // Sends the opposite of the current value, so that a refused message which still changed the
    // controls would show.
    auto full = engine.send(audio_core::pipeline::SetMasterMuted{!muted});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "the control queue is full");
    EXPECT_EQ(engine.controls().master_muted, muted);
    // Adding a layer needs room in the same ring; when refused it must not leave a slot taken.
    EXPECT_EQ(engine.add_layer(noise_layer("rain")).error().message(), "the control queue is full");
    EXPECT_TRUE(engine.layers().empty());

    stall->release();
    // The thread drains the ring and takes messages again.
    EXPECT_TRUE(
        eventually([&] { return engine.send(audio_core::pipeline::SetMasterMuted{false}).has_value(); }));
}

TEST(EngineControl, LayerSlotsAndTheirErrors) {
    auto started = Engine::start_simulated(make_pipeline(K::NoiseAddition), sim_config());
    ASSERT_TRUE(started);
    Engine& engine = started->engine;

    // The slots are numbered 0 to 7: 3 is valid but empty, while 8 is the first number out of
    // range, and the two give different errors.
    EXPECT_EQ(engine.remove_layer(3).error().message(), "layer slot 3 is empty");
    EXPECT_EQ(engine.replace_layer(3, noise_layer("x")).error().message(), "layer slot 3 is empty");
    EXPECT_EQ(engine.replace_layer(8, noise_layer("x")).error().message(),
              "layer slot 8 is out of range (the mixer has 8 slots)");
    EXPECT_EQ(engine.remove_layer(8).error().message(),
              "layer slot 8 is out of range (the mixer has 8 slots)");
    EXPECT_EQ(engine.send(audio_core::pipeline::SetLayerGain{5, 1.0f}).error().message(),
              "no such background layer: 5");
    EXPECT_EQ(engine.send(audio_core::pipeline::SetLayerMuted{5, true}).error().message(),
              "no such background layer: 5");

    for (std::uint64_t slot = 0; slot < 4; ++slot) EXPECT_EQ(engine.add_layer(noise_layer("l")), slot);
    ASSERT_TRUE(engine.remove_layer(2));
    // The freed slot 2 is used again before the untouched slot 4. The volume that is not a number
    // is accepted here and reads back as -200 dB below.
    EXPECT_EQ(engine.add_layer(noise_layer("quiet", std::numeric_limits<float>::quiet_NaN())), 2u);
    for (std::uint64_t slot = 4; slot < 8; ++slot) EXPECT_EQ(engine.add_layer(noise_layer("l")), slot);
    EXPECT_EQ(engine.add_layer(noise_layer("ninth")).error().message(), "all 8 layer slots are in use");

    const auto views = engine.layers();
    ASSERT_EQ(views.size(), 8u);
    EXPECT_EQ(views[2].name, "quiet");
    EXPECT_EQ(views[2].label, "label");
    EXPECT_EQ(views[2].volume_db, -200.0f);
    EXPECT_NEAR(views[0].volume_db, -20.0f, 1e-4);

    ASSERT_TRUE(engine.send(audio_core::pipeline::SetLayerGain{2, 0.5f}));
    ASSERT_TRUE(engine.send(audio_core::pipeline::SetLayerMuted{2, true}));
    // The message carries a linear factor while the view shows decibels: 20 · log10(0.5) =
    // -6.0206.
    EXPECT_NEAR(engine.layers()[2].volume_db, -6.0206f, 1e-3);
    EXPECT_TRUE(engine.layers()[2].muted);
    ASSERT_TRUE(engine.send(
        audio_core::pipeline::SetMode{audio_core::pipeline::PipelineMode::named(K::NoiseAddition)}));
    // Read straight after the send, with no wait for the processing thread.
    const auto controls = engine.controls();
    EXPECT_FALSE(controls.background_muted);
    EXPECT_FALSE(controls.noise_suppression);
    EXPECT_FALSE(controls.voice_enhancement);
    EXPECT_EQ(controls.mode, audio_core::pipeline::PipelineMode::named(K::NoiseAddition));
}

TEST(EngineControl, ReplacedAndRemovedLayersAreFreedOffTheProcessingThread) {
    auto started = Engine::start_simulated(make_pipeline(K::NoiseAddition), sim_config());
    ASSERT_TRUE(started);
    Engine& engine = started->engine;
    // Shared because the sources report their destruction here, which may happen on another thread
    // and after their layer is gone.
    auto log = std::make_shared<TrackedSource::Log>();
    auto tracked = [&](std::string name) {
        return LayerSpec{std::move(name), "", std::make_unique<TrackedSource>(log), 0.0f, false};
    };
    SimDriver driver(std::move(started->capture), std::move(started->playback), tone, 2.0);
    ASSERT_EQ(engine.add_layer(tracked("a")), 0u);
    ASSERT_EQ(engine.add_layer(tracked("b")), 1u);
    // Gives the processing thread time to take over both layers, so that the replacement and
    // removal concern sources it already uses.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(engine.replace_layer(0, tracked("c")));
    ASSERT_TRUE(engine.remove_layer(1));
    EXPECT_TRUE(eventually([&] {
        // Called on every poll, since the test thread is where retired layers are collected. The
        // two destructions expected are those of "a" and "b"; "c" stays in slot 0.
        engine.collect_retired();
        return log->count() == 2;
    }));
    driver.stop();
    EXPECT_EQ(engine.layers().size(), 1u);
    std::lock_guard lock(log->mutex);
    // The log holds the name of the thread that destroyed each source; "vlmx-dsp" is the
    // processing thread.
    for (const auto& thread : log->threads) EXPECT_NE(thread, "vlmx-dsp");
}

// A layer that marks the processing thread as watched by the allocation
// counter the first time it renders.
class WatchingSource final : public sound_library::SoundSource {
public:
    bool render(std::span<float> out) override {
        if (!watching_) {
            // Marks the calling thread, so it has to run inside `render`; a call from the test
            // would watch the wrong thread.
            vlmx::testing::watch_current_thread();
            watching_ = true;
        }
        std::fill(out.begin(), out.end(), 0.0f);
        return true;
    }

private:
    bool watching_ = false;
};

TEST(EngineControl, TheProcessingThreadAllocatesNothingWhileItRuns) {
    auto started = Engine::start_simulated(make_pipeline(K::NoiseAddition), sim_config());
    ASSERT_TRUE(started);
    Engine& engine = started->engine;
    ASSERT_TRUE(engine.add_layer(LayerSpec{"watch", "", std::make_unique<WatchingSource>(), 0.0f, false}));
    // Settling takes 1 s and the four windows 2 s, so 3.5 s of audio leaves about half a second to
    // spare and the stream does not run dry within a window.
    SimDriver driver(std::move(started->capture), std::move(started->playback), tone, 3.5);
    std::this_thread::sleep_for(1s);  // past the start-up settling
    // Warnings (rare events, such as a trim after a stall on a busy machine)
    // may allocate; a window without a new warning must not.
    int clean = 0;
    for (int window = 0; window < 4; ++window) {
        // The warnings are read before the counter here and after it at the end of the window. A
        // warning raised at either edge then discards the window instead of leaving its
        // allocations unexplained.
        const std::size_t warnings = engine.status().warnings.size();
        const std::size_t before = vlmx::testing::watched_allocations();
        // The first window also covers the handling of messages, which must not allocate on the
        // processing thread either.
        if (window == 0) {
            ASSERT_TRUE(engine.send(
                audio_core::pipeline::SetMode{audio_core::pipeline::PipelineMode::named(K::Original)}));
            ASSERT_TRUE(engine.send(audio_core::pipeline::SetLayerGain{0, 0.5f}));
        }
        std::this_thread::sleep_for(500ms);
        const std::size_t allocations = vlmx::testing::watched_allocations() - before;
        if (engine.status().warnings.size() != warnings) continue;
        EXPECT_EQ(allocations, 0u) << "window " << window;
        ++clean;
    }
    // Windows with a new warning are skipped, so without this minimum the test could pass having
    // checked nothing.
    EXPECT_GE(clean, 2);
    // A thread that did no work would allocate nothing too; this shows that it was running.
    EXPECT_GT(engine.status().passes, 100u);
}

}  // namespace
