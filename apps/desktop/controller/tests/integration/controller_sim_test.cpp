// The controller end to end on simulated devices with the real engine: start,
// live meters and the speech flag, a live settings change, stop, and the
// settings file on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "../support.hpp"
#include "controller/core/controller.hpp"
#include "controller/devices/source.hpp"
#include "session/settings_json.hpp"
#include "session/store.hpp"

namespace {

using namespace controller_test;

// The real engine, with a weak look at the last one started.
class WatchedEngines final : public controller::EngineFactory {
public:
    std::expected<controller::StartedEngine, controller::EngineError> start(
        audio_core::pipeline::Pipeline pipeline, const audio_engine::config::EngineConfig& config,
        const controller::StartContext& context) override {
        auto started = real_->start(std::move(pipeline), config, context);
        if (started) {
            std::lock_guard lock(mutex_);
            last_ = started->engine;
        }
        return started;
    }
    std::shared_ptr<controller::EngineHandle> last() {
        std::lock_guard lock(mutex_);
        return last_.lock();
    }

private:
    std::shared_ptr<controller::EngineFactory> real_ = controller::real_engines();
    std::mutex mutex_;
    std::weak_ptr<controller::EngineHandle> last_;
};

TEST(ControllerOnSimulatedDevices, StartsChangesLiveStopsAndSavesPrivately) {
    TempDir dir;
    const auto config = simulated_config(dir.path());
    auto sink = std::make_shared<RecordingSink>();
    auto engines = std::make_shared<WatchedEngines>();
    controller::ControllerServices services;
    services.engines = engines;
    auto c = controller::Controller::create(config, sink, services);

    auto settings = session::settings::settings_from_text(c->app_state().settings_json).value();
    settings.input_device = "simulated-input";
    settings.output_device = "simulated-output";
    ASSERT_TRUE(c->update_settings(settings));

    auto started = c->start_with(std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(eventually([&] { return c->app_state().engine == api::EngineState::Running; }, 10000ms))
        << c->app_state().failure.value_or("");

    // The meters move: the simulated voice reaches the input and its level changes.
    ASSERT_TRUE(eventually([&] { return c->status_event().input_peak_db > -60.0; }, 5000ms));
    std::set<double> peaks;
    for (int i = 0; i < 30; ++i) {
        peaks.insert(c->status_event().input_peak_db);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(peaks.size(), 3u);
    // The simulated voice is heard as speech: the live record carries the engine's flag.
    EXPECT_TRUE(eventually([&] { return c->status_event().speech_active; }, 5000ms));
    const auto running = c->status_event();
    EXPECT_EQ(running.state, api::EngineState::Running);
    EXPECT_FALSE(running.latency_parts.empty());

    // Simulated callbacks are as long as the engine was told: nothing looks
    // like a device problem.
    ASSERT_TRUE(eventually([&] { return engines->last() && engines->last()->status().hop >= 60; }, 5000ms));
    for (const auto& warning : c->status_event().warnings) {
        EXPECT_EQ(warning.find("target fill raised"), std::string::npos) << warning;
    }

    settings.attenuation_db = 20.0f;
    auto changed = c->update_settings(settings);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_FALSE(changed->restart_required);
    auto engine = engines->last();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->status().controls.attenuation_db, 20.0f);
    engine.reset();

    auto summary = c->stop_impl(true);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_GT(summary->frames, 0u);
    EXPECT_GT(summary->duration_sec, 0.0);
    EXPECT_EQ(summary->failure, std::nullopt);
    EXPECT_TRUE(sink->saw("stopped"));

    const auto final_settings = session::settings::settings_from_text(c->app_state().settings_json).value();
    c->shutdown();
    struct stat st {};
    ASSERT_EQ(::stat(config.settings_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(session::store::load_settings(config.settings_path), final_settings);
}

TEST(ControllerOnSimulatedDevices, FrameTimesAreMeasuredWhileRunningAndAtAStopWhileOthersHoldTheEngine) {
    TempDir dir;
    auto sink = std::make_shared<RecordingSink>();
    sink->visible = true;  // the figures refresh every second, as while Diagnostics is shown
    auto engines = std::make_shared<WatchedEngines>();
    controller::ControllerServices services;
    services.engines = engines;
    services.timings.finish_wait = 200ms;
    auto c = controller::Controller::create(simulated_config(dir.path()), sink, services);
    auto settings = session::settings::settings_from_text(c->app_state().settings_json).value();
    settings.input_device = "simulated-input";
    settings.output_device = "simulated-output";
    ASSERT_TRUE(c->update_settings(settings));
    ASSERT_TRUE(c->start_with(std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return c->app_state().engine == api::EngineState::Running; }, 10000ms));

    const auto engine = engines->last();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(eventually([&] { return engine->metrics().frames >= 50; }, 5000ms));
    EXPECT_GT(engine->metrics().p50_us, 0u);
    ASSERT_TRUE(eventually(
        [&] {
            const auto shown = c->status_event();
            return shown.frame_p50_ms > 0.0 && shown.frame_p99_ms >= shown.frame_p50_ms &&
                   shown.real_time_factor > 0.0;
        },
        5000ms))
        << "Diagnostics shows frame times and the real-time factor";

    // `engine` still holds it: the stop cannot wait for the engine's own summary.
    auto summary = c->stop_impl(true);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_GT(summary->frames, 0u);
    EXPECT_GT(summary->frame_p50_ms, 0.0);
    EXPECT_GE(summary->frame_p99_ms, summary->frame_p50_ms);
    c->shutdown();
}

}  // namespace
