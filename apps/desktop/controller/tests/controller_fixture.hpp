// A controller on fake engines in a temporary configuration folder.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>

#include "session/settings_json.hpp"
#include "support.hpp"

namespace controller_test {

class ControllerFixture : public testing::Test {
protected:
    void SetUp() override {}

    controller::ControllerConfig config() const {
        controller::ControllerConfig c = simulated_config(dir.path());
        c.devices = devices;
        c.rooms = rooms;
        c.simulated_raw_mic_busy = raw_mic_busy;
        return c;
    }

    std::shared_ptr<controller::Controller> make(controller::ControllerServices services = {}) {
        if (!services.engines) services.engines = engines;
        services.timings.finish_wait = 200ms;
        controller_ = controller::Controller::create(config(), sink, std::move(services));
        // Audio readiness publishes once at start-up; tests look at what follows.
        EXPECT_TRUE(controller_->wait_audio_ready(5000ms));
        EXPECT_TRUE(eventually([&] {
            const auto lines = sink->lines();
            const auto ready = std::find(lines.begin(), lines.end(), "devices_changed");
            return ready != lines.end() && lines.end() - ready >= 3 && lines.back() == "tray";
        }));
        return controller_;
    }

    // A controller whose settings name an output device.
    std::shared_ptr<controller::Controller> make_ready(controller::ControllerServices services = {}) {
        auto c = make(std::move(services));
        auto settings = current(*c);
        settings.output_device = "pulseaudio:vellumix";
        EXPECT_TRUE(c->update_settings(settings).has_value());
        sink->clear();
        return c;
    }

    static session::settings::Settings current(controller::Controller& c) {
        auto parsed = session::settings::settings_from_text(c.app_state().settings_json);
        EXPECT_TRUE(parsed.has_value());
        return parsed ? *parsed : session::settings::Settings{};
    }

    bool wait_state(controller::Controller& c, api::EngineState state) {
        return eventually([&] { return c.app_state().engine == state; });
    }

    // Waits until the start thread has published that the engine runs: the
    // state, then the tray. Later lines (warnings of the running engine) may
    // follow them; the bound is generous because a loaded machine starts late.
    bool wait_running(controller::Controller& c) {
        return eventually([&] { return c.app_state().engine == api::EngineState::Running; }, 30s) &&
               eventually(
                   [&] {
                       const auto lines = sink->lines();
                       const auto running = std::find(lines.begin(), lines.end(), "app_state running");
                       return running != lines.end() &&
                              std::find(running, lines.end(), "tray") != lines.end();
                   },
                   30s);
    }

    // Drops the fixture's own reference to the controller.
    void forget() { controller_.reset(); }

    void TearDown() override {
        if (controller_) controller_->shutdown();
        engines->release();
    }

    bool rooms = false;         // set before make()
    bool raw_mic_busy = false;  // set before make()
    TempDir dir;
    std::shared_ptr<FakeEngines> engines = std::make_shared<FakeEngines>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<FixedDevices> devices = std::make_shared<FixedDevices>();

private:
    std::shared_ptr<controller::Controller> controller_;
};

}  // namespace controller_test
