// Processing only during calls, end to end: the governor watching the virtual
// microphone of a private PulseAudio server, driving the real controller and
// engine on simulated devices.
#include <gtest/gtest.h>

#include <thread>

#include "../governor_fakes.hpp"
#include "../support.hpp"
#include "controller/core/controller.hpp"
#include "controller/devices/source.hpp"
#include "controller/governor/controller_host.hpp"
#include "controller/governor/governor.hpp"
#include "controller/governor/readers_pulse.hpp"
#include "readers_pair_server.hpp"
#include "readers_test_stream.hpp"
#include "session/settings_json.hpp"

namespace {

using namespace controller_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AllowingSteps final : public governor::StartupSteps {
public:
    std::expected<bool, std::string> ensure_default_output() override { return false; }
    governor::Outcome check_auto_start() override { return {}; }
    void run_auto_start() override {}
};

std::shared_ptr<controller::Controller> simulated_controller(const TempDir& dir) {
    auto c = controller::Controller::create(simulated_config(dir.path()), std::make_shared<RecordingSink>());
    auto settings = session::settings::settings_from_text(c->app_state().settings_json).value();
    settings.input_device = "simulated-input";
    settings.output_device = "simulated-output";
    EXPECT_TRUE(c->update_settings(settings));
    return c;
}

// How long until the engine leaves `state` (or reaches it, with `reach`).
std::optional<Clock::duration> time_until(controller::Controller& c, api::EngineState state, bool reach,
                                          std::chrono::milliseconds limit) {
    const auto begin = Clock::now();
    while (Clock::now() - begin < limit) {
        if ((c.app_state().engine == state) == reach) return Clock::now() - begin;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(GovernorOnPulseAudio, ARecorderStartsProcessingAndItsEndStopsItAfterTheGraceAcrossAServerRestart) {
    readers_test::VirtualPairServer server;
    server.make_pair();
    TempDir dir;
    auto c = simulated_controller(dir);
    auto reader = std::make_shared<readers::PulseReaders>(
        readers::PulseReadersOptions{.server = server.address(), .reconnect_delay = 200ms});
    auto prefs = std::make_shared<governor_test::FakePrefs>(processing::ProcessingMode::Automatic);
    auto gov = governor::Governor::build(
        std::make_shared<governor::ControllerHost>(c, std::make_shared<AllowingSteps>()), reader, prefs);
    ASSERT_TRUE(eventually([&] { return c->processing_state().has_value(); }));
    gov->arm(false);

    {
        readers_test::TestStream meter("vellumix_mic");
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(c->app_state().engine, api::EngineState::Stopped) << "a level meter is no call";
    }

    auto recorder = server.record();
    const auto started = time_until(*c, api::EngineState::Stopped, false, 1000ms);
    ASSERT_TRUE(started.has_value()) << "processing did not start within 1 s";
    ASSERT_TRUE(eventually([&] { return c->app_state().engine == api::EngineState::Running; }, 10000ms));
    EXPECT_EQ(c->processing_state()->phase, processing::ProcessingPhase::InCall);

    {
        // A capture of the virtual microphone by this very process is no
        // call: once the call ends it is the only reader left, and
        // processing ends all the same.
        readers_test::TestStream own("vellumix_mic", readers_test::StreamKind::OwnCapture);
        recorder.stop();
        const auto stopped = time_until(*c, api::EngineState::Stopped, true, 7000ms);
        ASSERT_TRUE(stopped.has_value());
        EXPECT_GE(*stopped, 4500ms);
        EXPECT_LE(*stopped, 5500ms);
        EXPECT_EQ(c->processing_state()->phase, processing::ProcessingPhase::Sleeping);
    }

    // While the server is away calls cannot be detected, which counts as busy;
    // once it is back with the pair and nobody records, processing ends again.
    server.stop();
    EXPECT_TRUE(eventually([&] { return gov->info().detection_unavailable; }, 2000ms));
    server.start();
    server.make_pair();
    EXPECT_TRUE(eventually(
        [&] {
            const auto info = gov->info();
            return !info.detection_unavailable && info.reader_active == processing::ReaderActive::No;
        },
        3000ms));
    EXPECT_TRUE(eventually([&] { return c->app_state().engine == api::EngineState::Stopped; }, 12000ms));

    auto again = server.record();
    EXPECT_TRUE(time_until(*c, api::EngineState::Stopped, false, 1000ms).has_value());
    gov->shutdown();
    c->shutdown();
}

}  // namespace

// A desk: a USB microphone unplugged during a call and plugged in again, on
// the real controller and engine. The server makes the virtual microphone
// the default input meanwhile; the engine must not capture it, the status
// says the microphone is being reconnected, the microphone is taken back
// within 2 s of its return, and the call's end stops processing.
class UnplugOnEachServer : public testing::TestWithParam<bool> {};

TEST_P(UnplugOnEachServer, AMicrophoneUnpluggedDuringACallIsWaitedForAndTakenBack) {
    if (GetParam() && !audio_io::testing::PulseServer::pipewire_available()) GTEST_SKIP() << "no PipeWire";
    audio_io::testing::PulseServer server({.pipewire = GetParam()});
    server.run({VLMX_SETUP_VIRTUAL_MIC});
    server.load_null_sink({.name = "micfeed", .description = "Mic Feed", .channels = 1});
    const auto usbmic = [&] {
        return server.load_remap_source(
            {.name = "usbmic", .description = "USB Microphone", .master = "micfeed.monitor", .channels = 1});
    };
    std::uint32_t mic = usbmic();
    server.set_default_source("usbmic");
    server.set_default_sink("micfeed");
    auto player = server.play_tone("micfeed");

    TempDir dir;
    controller::ControllerConfig config =
        simulated_config(dir.path(), std::make_shared<devices::RealDevices>());
    config.simulate = false;
    auto c = controller::Controller::create(config, std::make_shared<RecordingSink>());
    ASSERT_TRUE(c->wait_audio_ready(5000ms));
    auto settings = session::settings::settings_from_text(c->app_state().settings_json).value();
    settings.input_device = "pulseaudio:usbmic";
    settings.output_device = "pulseaudio:vellumix";
    ASSERT_TRUE(c->update_settings(settings));
    auto gov = governor::Governor::build(
        std::make_shared<governor::ControllerHost>(c, std::make_shared<AllowingSteps>()),
        std::make_shared<readers::PulseReaders>(readers::PulseReadersOptions{.server = server.address()}),
        std::make_shared<governor_test::FakePrefs>(processing::ProcessingMode::Automatic));
    gov->arm(false);

    const auto take = server.folder() / "call.raw";
    auto call = server.run_async({"parec", "--latency-msec=20", "-d", "vellumix_mic", "--raw",
                                  "--format=float32le", "--channels=1", "--rate=48000", take.string()});
    ASSERT_TRUE(time_until(*c, api::EngineState::Running, true, 10000ms).has_value());

    server.unload_module(mic);
    server.set_default_source("vellumix_mic");
    ASSERT_TRUE(eventually([&] { return c->status_event().recovery.has_value(); }, 3000ms));
    // Past the attempts after which the input may fall back.
    std::this_thread::sleep_for(4s);
    const auto missing = c->status_event();
    ASSERT_TRUE(missing.recovery.has_value()) << "the engine took another input";
    EXPECT_EQ(missing.recovery->device, "USB Microphone");
    EXPECT_TRUE(c->tray_state().reconnecting);
    EXPECT_EQ(c->app_state().engine, api::EngineState::Running);
    EXPECT_EQ(server.readers_of("vellumix_mic"), 1) << "only the call records the virtual microphone";

    mic = usbmic();
    const auto back = Clock::now();
    ASSERT_TRUE(eventually([&] { return !c->status_event().recovery.has_value(); }, 2000ms))
        << "the microphone was not taken back within 2 s";
    EXPECT_LT(Clock::now() - back, 2000ms);
    EXPECT_FALSE(c->tray_state().reconnecting);

    call.stop();
    const auto stopped = time_until(*c, api::EngineState::Stopped, true, 8000ms);
    EXPECT_TRUE(stopped.has_value()) << "the call's end did not stop processing";
    gov->shutdown();
    c->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Desk, UnplugOnEachServer, testing::Bool(),
                         [](const auto& info) { return info.param ? "PipeWire" : "PulseAudio"; });
