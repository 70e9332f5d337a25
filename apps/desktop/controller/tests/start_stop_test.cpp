// Starting and stopping: what the caller is answered, what is published and
// in which order, and how the start generation settles races with a stop.
#include <gtest/gtest.h>

#include "controller/status/texts.hpp"
#include "controller_fixture.hpp"
#include "session/store.hpp"

namespace {

using namespace controller_test;
using api::EngineState;

class StartStop : public ControllerFixture {};

TEST_F(StartStop, PublishesStartingAtOnceThenRunning) {
    auto c = make_ready();
    // Without the hold the engine could be running before the first check, and the starting state
    // could not be seen reliably.
    engines->hold();
    auto answer = c->start_with(std::nullopt);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->engine, EngineState::Starting);
    // Checked without waiting: the status is published before start_with() returns.
    EXPECT_EQ(sink->state_lines(), (std::vector<std::string>{"status starting"}));
    engines->release();
    ASSERT_TRUE(wait_running(*c));
    EXPECT_EQ(sink->state_lines(),
              (std::vector<std::string>{"status starting", "status running", "app_state running"}));
    EXPECT_EQ(sink->lines().back(), "tray");
}

TEST_F(StartStop, RefusesASecondStartAndAStartWithoutOutput) {
    auto c = make();
    // make() leaves the output device unset here, which is enough to refuse the start. The state
    // stays at stopped, so the stop is refused as well.
    EXPECT_EQ(c->start_with(std::nullopt).error(), controller::kNoOutputDevice);
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
    EXPECT_EQ(c->stop_impl(true).error(), controller::kNotRunning);

    auto settings = current(*c);
    settings.output_device = "pulseaudio:vellumix";
    ASSERT_TRUE(c->update_settings(settings));
    engines->hold();
    ASSERT_TRUE(c->start_with(std::nullopt));
    sink->clear();
    // The first start is still held, so "already running" also covers an engine that is only
    // starting. The refusal publishes nothing.
    EXPECT_EQ(c->start_with(std::nullopt).error(), controller::kAlreadyRunning);
    EXPECT_TRUE(sink->lines().empty());
}

// The devices are listed before the starting state is published. A failure there goes back to the
// caller word for word and leaves the state at stopped, not failed.
TEST_F(StartStop, ADeviceListingFailureIsAnsweredAndChangesNothing) {
    auto c = make_ready();
    devices->set(std::unexpected(std::string("Audio system is busy, retrying…")));
    EXPECT_EQ(c->start_with(std::nullopt).error(), "Audio system is busy, retrying…");
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(StartStop, AStopDuringTheStartAnswersAtOnceAndTheLateEngineIsDropped) {
    auto c = make_ready();
    engines->hold();
    ASSERT_TRUE(c->start_with(std::nullopt));
    // The stop has to come after the start has reached the engine. Earlier it could cancel the
    // start before there was an engine to drop.
    ASSERT_TRUE(engines->wait_starts(1));
    auto summary = c->stop_impl(true);
    ASSERT_TRUE(summary.has_value());
    // No session ever ran, so the caller gets an empty summary instead of waiting for the start to
    // finish.
    EXPECT_EQ(*summary, api::SessionSummary{});
    EXPECT_TRUE(sink->saw("stopped"));
    sink->clear();
    engines->release();
    // The engine's record can be missing until the start goes on, so it is tested before it is
    // used. The start then finds itself out of date, destroys its engine and publishes nothing.
    ASSERT_TRUE(eventually([&] { return engines->record(0) && engines->record(0)->destroyed; }));
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(StartStop, AFailedStartKeepsItsSummaryForTheNextStop) {
    auto c = make_ready();
    engines->fail_with("could not open the input device");
    // The start is accepted, because the engine fails later on the start thread; the failure shows
    // in the state and not in this answer.
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_state(*c, EngineState::Failed));
    const std::string text = controller::start_error_text(
        audio_engine::error::EngineError::startup("could not open the input device").message());
    EXPECT_TRUE(text.starts_with("Could not start the audio engine: ")) << text;
    EXPECT_EQ(c->app_state().failure, text);
    // Waits for the last line of the failure before clearing, or it could arrive later and spoil
    // the exact list checked after the stop.
    ASSERT_TRUE(eventually([&] { return sink->saw("app_state failed"); }));
    sink->clear();

    auto summary = c->stop_impl(true);
    ASSERT_TRUE(summary.has_value());
    // A stop is accepted in the failed state, unlike in the stopped state, and hands over the kept
    // failure with zero frames.
    EXPECT_EQ(summary->failure, text);
    EXPECT_EQ(summary->frames, 0u);
    EXPECT_EQ(sink->state_lines(), (std::vector<std::string>{"status stopped", "stopped"}));
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
}

TEST_F(StartStop, AThreadThatCannotStartEndsInFailedNotStarting) {
    controller::ControllerServices services;
    services.start_thread = [](std::string_view name,
                               std::function<void()> body) -> std::expected<void, std::string> {
        // Only the start thread is refused. The controller's other threads start as usual, or it
        // would not become ready at all.
        if (name == "vlmx-start") return std::unexpected(std::string("Resource temporarily unavailable"));
        return controller::start_detached(name, std::move(body));
    };
    auto c = make_ready(std::move(services));
    const std::string text = "Could not start the engine thread: Resource temporarily unavailable";
    // This failure is known at once, so the caller gets it as the answer, and the state goes to
    // failed with the same text.
    EXPECT_EQ(c->start_with(std::nullopt).error(), text);
    EXPECT_EQ(c->app_state().engine, EngineState::Failed);
    EXPECT_EQ(c->app_state().failure, text);
    EXPECT_TRUE(sink->saw("app_state failed"));
    // The next start is not refused as "already running", and a stop answers the kept summary.
    EXPECT_EQ(c->start_with(std::nullopt).error(), text);
    EXPECT_EQ(c->stop_impl(false)->failure, text);
}

TEST_F(StartStop, AMuteSetWhileStartingHolds) {
    auto c = make_ready();
    engines->hold();
    ASSERT_TRUE(c->start_with(std::nullopt));
    // The start has already taken its mute setting by now, so the later mute can reach the engine
    // only as a separate call. The record shows this: it began unmuted and its last mute is true.
    ASSERT_TRUE(engines->wait_starts(1));
    EXPECT_TRUE(c->set_master_muted(true).master_muted);
    engines->release();
    ASSERT_TRUE(wait_state(*c, EngineState::Running));
    auto record = engines->record(0);
    ASSERT_TRUE(record);
    std::lock_guard lock(record->mutex);
    EXPECT_FALSE(record->initially_muted);
    ASSERT_FALSE(record->mutes.empty());
    EXPECT_TRUE(record->mutes.back());
}

TEST_F(StartStop, AMuteSetWhileStoppedMutesTheNextStartFromItsFirstHop) {
    auto c = make_ready();
    c->set_master_muted(true);
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_state(*c, EngineState::Running));
    // Here the mute is handed over with the start itself, so no sound can slip out before a later
    // call mutes the engine.
    EXPECT_TRUE(engines->record(0)->initially_muted);
    EXPECT_TRUE(c->status_event().master_muted);
}

TEST_F(StartStop, AStopOfARunningSessionMeasuresAndReleasesTheEngine) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_state(*c, EngineState::Running));
    auto summary = c->stop_impl(true);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->frames, 100u);
    EXPECT_EQ(summary->frame_p50_ms, 0.42);
    EXPECT_EQ(summary->frame_p99_ms, 1.23);
    // Read without polling: the engine has been stopped and destroyed by the time stop_impl()
    // returns.
    EXPECT_TRUE(engines->record(0)->stopped);
    EXPECT_TRUE(engines->record(0)->destroyed);
    EXPECT_TRUE(sink->saw("stopped"));
}

TEST_F(StartStop, ShutdownStopsOnceAndPublishesNothing) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_running(*c));
    sink->clear();
    c->shutdown();
    // The second call must find nothing left to do.
    c->shutdown();
    EXPECT_EQ(c->app_state().engine, EngineState::Stopped);
    EXPECT_TRUE(engines->record(0)->destroyed);
    EXPECT_TRUE(sink->lines().empty());  // shutdown publishes nothing
}

TEST_F(StartStop, AStartWithARoomFailsWhileRoomsAreOff) {
    auto c = make_ready();
    // The start is accepted and fails afterwards. No engine is ever created, which is why there is
    // no record of one.
    ASSERT_TRUE(c->start_with(controller::RoomLaunch{}));
    ASSERT_TRUE(wait_state(*c, EngineState::Failed));
    EXPECT_EQ(c->app_state().failure, controller::kRoomsUnavailable);
    EXPECT_EQ(engines->record(0), nullptr);
}

TEST_F(StartStop, TheLastOwnerLettingGoOnAControllerThreadDoesNotHang) {
    auto c = make_ready();
    engines->hold();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(engines->wait_starts(1));
    // Watches the controller without keeping it alive.
    std::weak_ptr<controller::Controller> weak = c;
    forget();
    // The destructor now runs on the start thread itself, so it must not wait for that thread to
    // end. If it did, the pointer's owner count would reach zero but the engine would not be let
    // go.
    c.reset();  // the start thread now holds the last reference
    engines->release();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(eventually([&] { return engines->record(0) && engines->record(0)->destroyed; }));
    // Its shutdown still flushed the settings changed just before.
    EXPECT_TRUE(eventually([&] {
        const auto stored = session::store::load_settings(dir.path() / "settings.json");
        return stored && stored->output_device == "pulseaudio:vellumix";
    }));
}

struct HintCase {
    const char* error;
    bool hint;
};
class StartErrorText : public testing::TestWithParam<HintCase> {};

// The search ignores case: "PERMISSION", "Denied" and "not authorized" each bring the hint. The
// engine's own text stays unchanged in front of it.
TEST_P(StartErrorText, AddsTheMicrophoneHintOnlyForARefusedPermission) {
    const auto text = controller::start_error_text(GetParam().error);
    const std::string base = std::string("Could not start the audio engine: ") + GetParam().error;
    if (GetParam().hint) {
        EXPECT_EQ(text,
                  base + " If your system asked for microphone access, allow it in its privacy settings.");
    } else {
        EXPECT_EQ(text, base);
    }
}

// The cases are named by number because the error texts contain spaces, which a test name may not.
INSTANTIATE_TEST_SUITE_P(Texts, StartErrorText,
                         testing::Values(HintCase{"PERMISSION missing", true},
                                         HintCase{"access Denied", true},
                                         HintCase{"the app is not authorized", true},
                                         HintCase{"device busy", false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace

namespace {

using namespace controller_test;

class Views : public ControllerFixture {};

TEST_F(Views, TheProcessingStateAppearsOnceTheGovernorPublishes) {
    auto c = make_ready();
    // Before anything is published the answer is empty, not a default state, so a view can tell
    // "not known yet" from a real phase.
    EXPECT_EQ(c->processing_state(), std::nullopt);
    EXPECT_EQ(c->tray_state().processing, std::nullopt);
    processing::ProcessingInfo info;
    info.mode = processing::ProcessingMode::AlwaysOn;
    c->set_processing_info(info);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"processing", "tray"}));
    const auto tray = c->tray_state();
    ASSERT_TRUE(tray.processing.has_value());
    // With only the mode set and the rest at its defaults, the phase comes out as a problem. It
    // does not depend on the engine, which is stopped here.
    EXPECT_EQ(tray.processing->phase, processing::ProcessingPhase::Problem);
    EXPECT_EQ(tray.state, api::EngineState::Stopped);
    EXPECT_FALSE(tray.reconnecting);
}

TEST_F(Views, TheTrayShowsAReconnectingEngine) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_state(*c, api::EngineState::Running));
    EXPECT_FALSE(c->tray_state().reconnecting);
    {
        auto record = engines->record(0);
        std::lock_guard lock(record->mutex);
        // Nothing announces this change. The tray state and the status below pick it up because
        // they ask the engine at the time of the call.
        record->status.recovery = audio_engine::status::RecoveryStatus{"Headset Microphone", 1200, 2, false};
    }
    EXPECT_TRUE(c->tray_state().reconnecting);
    const auto status = c->status_event();
    ASSERT_TRUE(status.recovery.has_value());
    EXPECT_EQ(status.recovery->attempts, 2u);
}

TEST_F(Views, EchoIsNotAvailableWhileTheProductSwitchesItOff) {
    auto c = make_ready();
    ASSERT_TRUE(c->start_with(std::nullopt));
    ASSERT_TRUE(wait_state(*c, api::EngineState::Running));
    {
        // The engine has an echo stage all the same.
        auto record = engines->record(0);
        std::lock_guard lock(record->mutex);
        record->status.echo.available = true;
    }
    // The controller's switch wins over what the engine reports, so the page does not offer a
    // stage that the settings keep turned off.
    EXPECT_FALSE(c->status_event().echo.available);
}

}  // namespace
