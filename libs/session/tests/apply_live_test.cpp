// Carrying a change plan out on a running engine (simulated devices).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "audio_engine/engine.hpp"
#include "session/build.hpp"
#include "session/plan.hpp"
#include "sound_library/testing/fixtures.hpp"

namespace {

using namespace session::settings;
using namespace session::plan;
using audio_engine::engine::Engine;
using session::error::SessionError;

// A pass-through suppressor that reports the attenuation limit it was last
// given, from the processing thread.
class WatchedSuppressor final : public audio_core::suppressor::NoiseSuppressor {
public:
    // The suppressor is handed over to the pipeline, so the test keeps the other owner of the
    // limit and can read it while the engine runs.
    explicit WatchedSuppressor(std::shared_ptr<std::atomic<float>> limit) : limit_(std::move(limit)) {}
    std::string_view name() const override { return "watched"; }
    std::uint32_t sample_rate() const override { return 48000; }
    std::size_t hop_size() const override { return 480; }
    std::size_t delay_samples() const override { return 0; }
    std::size_t warmup_frames() const override { return 0; }
    // Called on a different thread from the one that reads the value, hence the atomic.
    void set_attenuation_limit_db(float db) override { limit_->store(db); }
    std::expected<void, audio_core::suppressor::SuppressorError> process(std::span<const float> in,
                                                                         std::span<float> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        return {};
    }

private:
    std::shared_ptr<std::atomic<float>> limit_;
};

// Builds a noise layer; the tests change the volume to make two layers with the same source
// differ.
LayerSettings noise(NoiseColorSetting color, float volume_db = -20.0f) {
    LayerSettings layer;
    layer.source = NoiseSource{color};
    layer.volume_db = volume_db;
    return layer;
}

// A simulated engine running `settings`, fed with silence in the background
// so that it keeps hopping.
struct RunningEngine {
    // Starts the engine before the feeder, because the feeder uses sim from its first round. The
    // settings go in twice, once for the pipeline and once for the engine configuration.
    explicit RunningEngine(const Settings& settings) {
        auto pipeline = session::build::build_pipeline_with_suppressor(
            settings, std::make_unique<WatchedSuppressor>(limit));
        EXPECT_TRUE(pipeline.has_value());
        audio_engine::config::SimConfig config;
        config.engine = session::build::engine_config(settings);
        config.engine.realtime = false;
        auto started = Engine::start_simulated(std::move(*pipeline), config);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
        sim = std::make_unique<audio_engine::engine::SimulatedStart>(std::move(*started));
        feeder = std::jthread([this](std::stop_token stop) {
            std::vector<float> block(480, 0.0f), out(480);
            while (!stop.stop_requested()) {
                // Input is pushed and output drained in the same round, so neither side is left
                // waiting for the other.
                sim->capture.push_interleaved<float>(block);
                sim->playback.fill_interleaved<float>(std::span<float>(out));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // The feeder has to be joined before the engine stops, since it still uses the capture and
    // playback ends held in sim.
    ~RunningEngine() {
        feeder.request_stop();
        feeder.join();
        std::move(sim->engine).stop();
    }
    Engine& engine() { return sim->engine; }

    // The start value -1 is one that no test expects, so reading 100 proves that the suppressor
    // was really given a limit.
    std::shared_ptr<std::atomic<float>> limit = std::make_shared<std::atomic<float>>(-1.0f);
    std::unique_ptr<audio_engine::engine::SimulatedStart> sim;
    // Declared after sim, so it would also be destroyed, and thereby joined, before the object it
    // uses.
    std::jthread feeder;
};

// Polls for up to three seconds and returns as soon as the condition holds. It is meant for
// effects that show up on the processing thread some time after a call has returned.
template <typename F>
bool eventually(F&& done) {
    // The steady clock keeps the wait right even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Lists slot numbers instead of a count, because removing a layer leaves a gap: three layers
// without the middle one give 0 and 2.
std::vector<std::uint64_t> slots(Engine& engine) {
    std::vector<std::uint64_t> out;
    for (const auto& view : engine.layers()) out.push_back(view.slot);
    return out;
}

// Success gives an empty text, so a comparison with the expected message also fails, readably,
// when no error came.
std::string error_text(const std::expected<void, SessionError>& result) {
    return result ? "" : result.error().message();
}

}  // namespace

TEST(ApplyLive, ReachesTheRunningPipelineWithoutARestart) {
    Settings old_settings;
    old_settings.mode = ModeSetting::NoiseAddition;
    old_settings.layers = {noise(NoiseColorSetting::Pink)};
    RunningEngine run(old_settings);
    // Waits for the first limit of 100, so that the 40 seen later can only come from the live
    // change.
    ASSERT_TRUE(eventually([&] { return run.limit->load() == 100.0f; }));

    Settings new_settings = old_settings;
    new_settings.attenuation_db = 40.0f;
    // The first layer keeps its source and gets a new volume, and the second is new, so the plan
    // has to cover both a change in place and an addition.
    new_settings.layers = {noise(NoiseColorSetting::Pink, -10.0f), noise(NoiseColorSetting::White, -30.0f)};
    new_settings.layers[1].muted = true;
    new_settings.room.mode = session::room_settings::RoomModeSetting::SpeakerTiles;  // no room runs: skipped
    const ChangePlan plan = plan_changes(old_settings, new_settings);
    EXPECT_FALSE(plan.restart_required);
    ASSERT_TRUE(apply_live(run.engine(), plan, new_settings).has_value());

    // The limit reaches the suppressor through the processing thread and is waited for, whereas
    // the controls on the next line can be read at once.
    EXPECT_TRUE(eventually([&] { return run.limit->load() == 40.0f; }));
    EXPECT_EQ(run.engine().controls().attenuation_db, 40.0f);
    const auto layers = run.engine().layers();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].slot, 0u);
    EXPECT_NEAR(layers[0].volume_db, -10.0f, 1e-3);
    EXPECT_EQ(layers[1].slot, 1u);
    EXPECT_EQ(layers[1].name, "white");
    EXPECT_TRUE(layers[1].muted);

    // And back down: the surplus layer goes.
    ASSERT_TRUE(apply_live(run.engine(), plan_changes(new_settings, old_settings), old_settings).has_value());
    // The first layer keeps slot 0, and only the one added in slot 1 is gone.
    EXPECT_EQ(slots(run.engine()), std::vector<std::uint64_t>{0});
}

// The engine is brought out of step with the settings on purpose. A plan without changes must
// succeed all the same, which shows that the slots are not compared for it.
TEST(ApplyLive, AnEmptyPlanDoesNotLookAtTheLayers) {
    Settings settings;
    settings.layers = {noise(NoiseColorSetting::Pink), noise(NoiseColorSetting::Brown)};
    RunningEngine run(settings);
    ASSERT_TRUE(run.engine().remove_layer(0).has_value());
    EXPECT_TRUE(apply_live(run.engine(), plan_changes(settings, settings), settings).has_value());
}

// The number of layers agrees, two on each side, but the slots do not: the old settings expect 0
// and 1 while the engine has 0 and 2. Comparing counts alone would miss this.
TEST(ApplyLive, SlotMismatchChangesNothing) {
    Settings three;
    three.layers = {noise(NoiseColorSetting::Pink), noise(NoiseColorSetting::Brown),
                    noise(NoiseColorSetting::White)};
    RunningEngine run(three);
    ASSERT_TRUE(run.engine().remove_layer(1).has_value());  // slots now [0, 2]

    Settings old_settings = three;
    old_settings.layers.pop_back();
    Settings new_settings = old_settings;
    new_settings.layers.pop_back();
    // A second change that would succeed on its own, so the test can see whether anything was
    // applied before the mismatch was found.
    new_settings.attenuation_db = 20.0f;
    const auto result = apply_live(run.engine(), plan_changes(old_settings, new_settings), new_settings);
    EXPECT_EQ(
        error_text(result),
        "the engine's layers do not match the previous settings (expected slots 0..2, engine has [0, 2])");
    // Still the old 100, so the slots were compared before the controls were set.
    EXPECT_EQ(run.engine().controls().attenuation_db, 100.0f);
    EXPECT_EQ(slots(run.engine()), (std::vector<std::uint64_t>{0, 2}));
}

// The first layer is valid and the second is not. Neither the attenuation nor the valid layer may
// reach the engine, so building has to be finished before the first change is made.
TEST(ApplyLive, BuildsEveryLayerBeforeTouchingTheEngine) {
    Settings old_settings;
    RunningEngine run(old_settings);
    Settings new_settings;
    new_settings.attenuation_db = 20.0f;
    new_settings.layers = {noise(NoiseColorSetting::Pink), LayerSettings{}};
    // A path of nothing but spaces counts as empty.
    new_settings.layers[1].source = FileSource{"   "};
    const auto result = apply_live(run.engine(), plan_changes(old_settings, new_settings), new_settings);
    EXPECT_EQ(error_text(result), "layer 1: the file path is empty");
    EXPECT_EQ(run.engine().controls().attenuation_db, 100.0f);
    EXPECT_TRUE(run.engine().layers().empty());
}

// Clips are loaded ahead (by a caller that holds no lock then) and taken
// as they are: a file gone since is never opened again. A layer whose
// settings changed after it was built does not count as built.
TEST(ApplyLive, TakesTheLayersBuiltAheadAsTheyAre) {
    sound_library::testing::ScratchDir dir;
    const std::string tone = dir.file("tone.wav");
    sound_library::testing::write_file(
        tone, sound_library::testing::wav_bytes(48000, 1, std::vector<std::int16_t>(4800, 1000)));
    Settings old_settings;
    RunningEngine run(old_settings);
    Settings new_settings;
    new_settings.layers = {noise(NoiseColorSetting::Pink), LayerSettings{FileSource{tone}}};
    const auto plan = plan_changes(old_settings, new_settings);
    // The clip is read here, while the file still exists; the result has one entry for each of the
    // two added layers.
    auto built = build_layers(plan, new_settings);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_EQ(built->size(), 2u);
    EXPECT_TRUE(covers(plan, new_settings, *built));
    Settings louder = new_settings;
    // Only the volume differs, yet the layers built for the earlier settings no longer count as
    // covering the plan.
    louder.layers[1].volume_db = -6.0f;
    EXPECT_FALSE(covers(plan_changes(old_settings, louder), louder, *built));

    // With the file gone, opening it again would fail, so the success below proves that the built
    // clip was used.
    std::filesystem::remove(tone);
    const auto applied = apply_live(run.engine(), plan, new_settings, std::move(*built));
    ASSERT_TRUE(applied) << error_text(applied);
    EXPECT_EQ(slots(run.engine()), (std::vector<std::uint64_t>{0, 1}));
}

// The plans are put together by hand, because plan_changes compares two settings and would not
// yield these. Both cases share one engine, and the second relies on the first having left it with
// slot 0 alone.
TEST(ApplyLive, PlansThatDoNotFitTheEngineOrSettings) {
    Settings one;
    one.layers = {noise(NoiseColorSetting::Pink)};
    RunningEngine run(one);

    ChangePlan beyond;
    beyond.old_layer_count = 1;
    // The settings hold layer 0 only, so there is nothing to build for index 5.
    beyond.layer_ops = {Add{5}};
    EXPECT_EQ(error_text(apply_live(run.engine(), beyond, one)),
              "the engine's layers do not match the previous settings (settings have no layer 5)");

    // Layer 2 while slot 1 is free: the engine puts it into slot 1.
    Settings three = one;
    three.layers = {noise(NoiseColorSetting::Pink), noise(NoiseColorSetting::Brown),
                    noise(NoiseColorSetting::White)};
    ChangePlan skipping;
    // The old count of 1 matches the engine, so the plan gets past the slot comparison and fails
    // only at the placement.
    skipping.old_layer_count = 1;
    skipping.layer_ops = {Add{2}};
    EXPECT_EQ(error_text(apply_live(run.engine(), skipping, three)),
              "the engine's layers do not match the previous settings (layer 2 was placed in slot 1)");
}

TEST(ApplyLive, EngineRefusalsComeBackAsEngineErrors) {
    Settings settings;
    RunningEngine run(settings);
    // The engine is shut down but the object stays alive, so the call reaches it and is refused.
    run.engine().shutdown();
    Settings changed;
    // The plan needs a real change, since an empty one succeeds without asking anything of the
    // layers.
    changed.attenuation_db = 10.0f;
    const auto result = apply_live(run.engine(), plan_changes(settings, changed), changed);
    ASSERT_FALSE(result.has_value());
    // The kind is checked as well as the text, so a refusal by the engine can be told from a plan
    // that does not fit.
    EXPECT_TRUE(result.error().is<SessionError::Engine>());
    EXPECT_EQ(result.error().message(), "the engine is not running");
}
