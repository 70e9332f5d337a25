// The controller as the governor's engine host, on fake engines.
#include "controller/governor/controller_host.hpp"

#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace {

using namespace controller_test;
using api::EngineState;
using governor::StartReason;

// Stands in for the startup steps: counts how often each is asked, and refuses the automatic start
// while a refusal text is set.
class Steps final : public governor::StartupSteps {
public:
    std::expected<bool, std::string> ensure_default_output() override {
        ++ensured;
        return false;
    }
    governor::Outcome check_auto_start() override {
        ++checked;
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    void run_auto_start() override {}

    int ensured = 0;
    int checked = 0;
    std::optional<std::string> refusal;
};

class ControllerHostTest : public ControllerFixture {
protected:
    // Shared with the host under test, so a test can set the refusal and read the counts while the
    // host is in use.
    std::shared_ptr<Steps> steps = std::make_shared<Steps>();
};

TEST_F(ControllerHostTest, ARefusedCheckStartsNothingAndTheUserSkipsTheChecks) {
    auto c = make_ready();
    governor::ControllerHost host(c, steps);
    steps->refusal = "No output device is chosen. Choose one in Devices, then press Start.";
    // The text of the failed check reaches the caller unchanged, and the controller never leaves
    // Stopped or sends a state.
    EXPECT_EQ(host.start(StartReason::Call).error(), *steps->refusal);
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
    EXPECT_TRUE(sink->state_lines().empty());

    ASSERT_TRUE(host.start(StartReason::User));
    EXPECT_EQ(steps->checked, 1);
    // The output was looked after on both starts, the refused one included, while the check ran
    // only for the first.
    EXPECT_EQ(steps->ensured, 2);
    ASSERT_TRUE(wait_running(*c));
    EXPECT_EQ(host.engine_state(), governor::kEngineRunning);
    EXPECT_TRUE(sink->saw("app_state starting"));

    ASSERT_TRUE(host.stop());
    EXPECT_EQ(host.engine_state(), governor::kEngineStopped);
    EXPECT_EQ(sink->state_lines().back(), "app_state stopped");
    // Stopping an engine that is already stopped is an error, not a silent success.
    EXPECT_FALSE(host.stop().has_value());
}

TEST_F(ControllerHostTest, AQualityChangeRestartsARunningEngineOnceAndOnlyStoresOtherwise) {
    auto c = make_ready();
    governor::ControllerHost host(c, steps);
    host.quality_changed(processing::Quality::Eco, processing::Quality::Max);
    EXPECT_EQ(c->quality(), processing::Quality::Max);
    EXPECT_EQ(engines->record(0), nullptr) << "a stopped engine is not started";

    ASSERT_TRUE(host.start(StartReason::User));
    ASSERT_TRUE(wait_running(*c));
    // Old and new are equal here, so no restart may follow; a third engine record below would give
    // it away.
    host.quality_changed(processing::Quality::Max, processing::Quality::Max);
    host.quality_changed(processing::Quality::Max, processing::Quality::Eco);
    // Waits for the second start first, as the controller might still count as running from the
    // first engine.
    ASSERT_TRUE(engines->wait_starts(2));
    ASSERT_TRUE(wait_running(*c));
    EXPECT_EQ(c->quality(), processing::Quality::Eco);
    EXPECT_NE(engines->record(1), nullptr);
    EXPECT_EQ(engines->record(2), nullptr) << "restarted once";
    // The restart must not leave the first engine alive beside the second.
    EXPECT_TRUE(engines->record(0)->destroyed);
}

TEST_F(ControllerHostTest, PublishedInfosBecomeTheControllersProcessingState) {
    auto c = make_ready();
    governor::ControllerHost host(c, steps);
    processing::ProcessingInfo info;
    info.reader_active = processing::ReaderActive::No;
    host.publish(info);
    const auto state = c->processing_state();
    ASSERT_TRUE(state.has_value());
    // The published info holds no phase; the controller works out Sleeping from the inactive
    // reader.
    EXPECT_EQ(state->phase, processing::ProcessingPhase::Sleeping);
    EXPECT_TRUE(sink->saw("processing"));
}

}  // namespace
