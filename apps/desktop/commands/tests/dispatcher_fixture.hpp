// A real controller on the simulated devices, in a temporary configuration
// folder, behind a command dispatcher. A suite derives from it, runs its
// SetUp first and then adds to `state` what its commands need.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "controller/core/quiet_event_sink.hpp"
#include "controller/core/simulated_config.hpp"
#include "controller/devices/source.hpp"
#include "fakes.hpp"

namespace commands_testing {

// Drops every event but counts the application states published.
class CountingSink final : public controller::QuietEventSink {
public:
    void app_state(const api::AppState&) override { ++app_states; }
    std::atomic<int> app_states{0};
};

class DispatcherFixture : public testing::Test {
protected:
    void SetUp() override {
        auto config = controller::simulated_config(dir.path(), simulated_devices);
        config.rooms = rooms();
        controller = controller::Controller::create(config, sink);
        ASSERT_TRUE(controller->wait_audio_ready(std::chrono::seconds(5)));
        state.controller = controller;
        state.app = app;
    }
    void TearDown() override {
        if (controller) controller->shutdown();
    }
    // Whether the controller is built with rooms available.
    virtual bool rooms() const { return false; }

    commands::Dispatcher dispatcher() { return commands::Dispatcher(state, pool); }
    commands::Answer call(std::string_view name, nlohmann::json args) {
        return dispatcher().call(name, std::move(args));
    }

    TempDir dir;
    std::shared_ptr<devices::SimulatedDevices> simulated_devices =
        std::make_shared<devices::SimulatedDevices>();
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<commands::BlockingPool> pool = std::make_shared<commands::BlockingPool>();
    std::shared_ptr<controller::Controller> controller;
    commands::ManagedState state;
};

}  // namespace commands_testing
