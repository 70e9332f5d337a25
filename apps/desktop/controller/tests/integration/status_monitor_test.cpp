// The status thread on a fake engine, in real time: the pace of live events
// with and without a visible window, and the end of a session whose device
// was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "../support.hpp"
#include "controller/status/monitor.hpp"
#include "session/settings_json.hpp"

namespace {

using namespace controller_test;
using Steady = std::chrono::steady_clock;

// Records each call with its time; visibility is the test's to set.
class MonitorSink final : public controller::EventSink {
public:
    // Each call is kept as a short text with its time, so a test can compare whole sequences of
    // events as strings.
    struct Line {
        std::string what;
        Steady::time_point at;
    };

    void status(const api::StatusEvent& e) override { add(fmt::format("status {}", api::to_text(e.state))); }
    void live_status(const api::StatusEvent& e) override {
        // add takes and releases the mutex itself, so it must be called before the lock below; the
        // mutex is not recursive and calling it under the lock would hang.
        add("live");
        std::lock_guard lock(mutex_);
        last_live_ = e;
    }
    void stopped(const api::SessionSummary& s) override {
        // The line goes in before the summary is stored, so a test that has seen the summary can
        // count on the line being there.
        add("stopped");
        std::lock_guard lock(mutex_);
        summary_ = s;
    }
    void app_state(const api::AppState& s) override {
        add(fmt::format("app_state {}", api::to_text(s.engine)));
    }
    void tray(const controller::TrayState&) override { add("tray"); }
    bool ui_visible() override { return visible.load(); }
    void processing(const processing::ProcessingState&) override {}
    void mic_level(api::MicLevel level, bool notify) override {
        add(fmt::format("mic_level {} {}", api::to_text(level), notify));
    }
    void call_app(api::CallAppProblem problem, bool notify) override {
        add(fmt::format("call_app {} {}", api::to_text(problem), notify));
    }
    void devices_changed() override { add("devices_changed"); }

    // Returns a copy, so a test can walk the lines while the controller goes on adding to them.
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts_after(Steady::time_point from) {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.at >= from) out.push_back(l.what);
        }
        return out;
    }
    // Counts from the start time up to but not including the end time, so two spans that touch
    // never count one event twice.
    int count(const std::string& what, Steady::time_point from, Steady::time_point to) {
        int n = 0;
        for (const auto& l : lines()) n += l.what == what && l.at >= from && l.at < to;
        return n;
    }
    std::optional<api::SessionSummary> summary() {
        std::lock_guard lock(mutex_);
        return summary_;
    }

    // Atomic because the test changes it while the controller asks for it from another thread.
    std::atomic<bool> visible{true};

private:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        // The time is taken under the lock, so the lines stand in time order and a search from the
        // back finds the newest.
        lines_.push_back({std::move(what), Steady::now()});
    }
    std::mutex mutex_;
    std::vector<Line> lines_;
    std::optional<api::StatusEvent> last_live_;
    std::optional<api::SessionSummary> summary_;
};

// Each test begins with a fake engine already running and the virtual microphone as output. The
// engines, sink and devices are shared with the controller, so a test can change what the engine
// reports or which devices exist and then read the events that follow.
class StatusMonitor : public testing::Test {
protected:
    void SetUp() override {
        controller::ControllerConfig c = simulated_config(dir.path());
        c.devices = devices;
        controller::ControllerServices services;
        services.engines = engines;
        services.timings.finish_wait = 200ms;
        controller = controller::Controller::create(c, sink, std::move(services));
        ASSERT_TRUE(controller->wait_audio_ready(5000ms));
        auto settings = *session::settings::settings_from_text(controller->app_state().settings_json);
        settings.output_device = "pulseaudio:vellumix";
        ASSERT_TRUE(controller->update_settings(settings).has_value());
        ASSERT_TRUE(controller->start_with(std::nullopt).has_value());
        // The first engine's record must exist before a test calls set_status, which uses it
        // without a null check.
        ASSERT_TRUE(eventually([&] { return engines->record(0) != nullptr; }));
        ASSERT_TRUE(eventually([&] { return controller->app_state().engine == api::EngineState::Running; }));
    }
    void TearDown() override {
        controller->shutdown();
        engines->release();
    }

    // Edits the status in place under the record's own mutex, so a reader that takes the same
    // mutex cannot see half a change. It reaches the first engine only, not one started later in
    // the test.
    void set_status(const std::function<void(audio_engine::status::EngineStatus&)>& change) {
        auto record = engines->record(0);
        std::lock_guard lock(record->mutex);
        change(record->status);
    }

    TempDir dir;
    std::shared_ptr<FakeEngines> engines = std::make_shared<FakeEngines>();
    std::shared_ptr<MonitorSink> sink = std::make_shared<MonitorSink>();
    std::shared_ptr<FixedDevices> devices = std::make_shared<FixedDevices>();
    std::shared_ptr<controller::Controller> controller;
};

TEST_F(StatusMonitor, SendsAboutFifteenLiveEventsASecondWhileVisibleAndOneAtOnceOnAChange) {
    std::this_thread::sleep_for(300ms);
    const auto from = Steady::now();
    std::this_thread::sleep_for(2000ms);
    const auto to = Steady::now();
    // Divides by the measured time, not by the nominal 2 s, so a late wake-up does not distort the
    // rate. Over 2 s the bounds of 14 and 17 allow about 28 to 34 events.
    const double per_second =
        sink->count("live", from, to) / std::chrono::duration<double>(to - from).count();
    EXPECT_GE(per_second, 14.0);
    EXPECT_LE(per_second, 17.0);

    // Visible, the window is asked about every 250 ms; the change is seen by
    // then, and from there on one event per 4 s at most.
    sink->visible = false;
    const auto hidden_at = Steady::now();
    std::this_thread::sleep_for(600ms);
    // One copy is searched, since the two ends of the range must come from the same vector.
    const auto lines = sink->lines();
    const auto last =
        std::find_if(lines.rbegin(), lines.rend(), [](auto& l) { return l.what == "live"; })->at;
    EXPECT_LT(last - hidden_at, 400ms);
    std::this_thread::sleep_for(3000ms);
    // The count starts 1 ms after the last event to leave that one out, and ends about 3.6 s after
    // hiding. That is still within the 4 s pace, so not even one event may fall into it.
    EXPECT_EQ(sink->count("live", last + 1ms, Steady::now()), 0) << "at most one per 4 s while hidden";

    // Set before the poke: a poke that still found the window hidden could leave the next event to
    // the slow pace.
    sink->visible = true;
    const auto shown_at = Steady::now();
    controller->poke_monitor();
    ASSERT_TRUE(eventually([&] { return sink->count("live", shown_at, Steady::now()) >= 1; }, 1000ms));
    EXPECT_LT(sink->lines().back().at - shown_at, 100ms) << "a poke shows the change at once";
}

TEST_F(StatusMonitor, ADeviceLossEndsTheSessionWithTheDisconnectionSentence) {
    const auto from = Steady::now();
    // Nothing here calls stop; the controller must notice the failed state by itself and end the
    // session.
    set_status([](auto& s) { s.state = audio_engine::status::Failed{"Device loss: Headset Microphone"}; });
    ASSERT_TRUE(eventually([&] { return sink->summary().has_value(); }));
    // The summary is stored before the tray event comes, so having the summary is not enough: the
    // sequence is complete only when the tray line is the newest.
    ASSERT_TRUE(eventually(
        [&] { return !sink->texts_after(from).empty() && sink->texts_after(from).back() == "tray"; }));

    std::vector<std::string> ending;
    // Live, microphone level and call app events may fall between the ending ones, so they are
    // left out before the order is compared.
    for (const auto& text : sink->texts_after(from)) {
        if (text != "live" && !text.starts_with("mic_level") && !text.starts_with("call_app"))
            ending.push_back(text);
    }
    const std::vector<std::string> want{"status failed", "app_state failed", "stopped", "tray"};
    // Guards the next line, which steps back four places from the end and would leave the vector
    // if it were shorter.
    ASSERT_GE(ending.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(ending.end() - 4, ending.end()), want);
    const std::string sentence =
        "An audio device was disconnected or stopped working (Device loss: Headset Microphone). Reconnect it "
        "and "
        "start again.";
    EXPECT_EQ(sink->summary()->failure, sentence);
    EXPECT_EQ(controller->app_state().failure, sentence);
    EXPECT_TRUE(engines->record(0)->stopped.load());

    // The next stop answers the kept summary without sending it again.
    const auto before = sink->count("stopped", from, Steady::now());
    auto stopped = controller->stop_impl(true);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->failure, sentence);
    EXPECT_EQ(sink->count("stopped", from, Steady::now()), before);
}

TEST(StatusMonitorText, OtherFailuresReadAudioStopped) {
    // The words are found in any case and in the middle of the text, and the reason is quoted with
    // its own spelling.
    EXPECT_EQ(
        status::engine_failure_text("the DEVICE LOSS of x"),
        "An audio device was disconnected or stopped working (the DEVICE LOSS of x). Reconnect it and start "
        "again.");
    EXPECT_EQ(status::engine_failure_text("worker panicked"), "Audio stopped: worker panicked");
}

TEST_F(StatusMonitor, AClippingMicrophoneWarnsOnceAndTheWarningClearsWhenProcessingStops) {
    const auto from = Steady::now();
    // Gives a baseline of zero hot hops, from which the later count of 150 is a rise. At 48 kHz,
    // 150 hops of 480 samples are 1.5 s of hot input.
    set_status([](auto& s) {
        s.hop = 480;
        s.hot_input_hops = 0;
    });
    // Longer than the 67 ms or so between two live events, so that the baseline can be read before
    // it is replaced.
    std::this_thread::sleep_for(100ms);
    set_status([](auto& s) {
        s.hot_input_hops = 150;
        s.clip_events = 1;
    });
    ASSERT_TRUE(eventually([&] {
        const auto t = sink->texts_after(from);
        return std::find(t.begin(), t.end(), "mic_level loud true") != t.end();
    }));
    ASSERT_TRUE(controller->stop_impl(true).has_value());
    ASSERT_TRUE(eventually([&] {
        const auto t = sink->texts_after(from);
        return std::find(t.begin(), t.end(), "mic_level none false") != t.end();
    }));
    const auto t = sink->texts_after(from);
    // Exactly two level events, the warning and its clearing; a warning repeated while the input
    // stays hot would raise the count.
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto& s) { return s.starts_with("mic_level"); }), 2);
}

TEST_F(StatusMonitor, ACallReadingTheVirtualMicrophoneWhileWeFeedAnotherOutputIsReported) {
    // The fixture started with the virtual microphone as output, so the session is ended and begun
    // again with headphones to create the mismatch.
    ASSERT_TRUE(controller->stop_impl(false).has_value());
    auto settings = *session::settings::settings_from_text(controller->app_state().settings_json);
    settings.output_device = "pulseaudio:headphones";
    ASSERT_TRUE(controller->update_settings(settings).has_value());
    ASSERT_TRUE(controller->start_with(std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return controller->app_state().engine == api::EngineState::Running; }));
    processing::ProcessingInfo info;
    info.reader_active = processing::ReaderActive::Yes;
    // Taken before the reader is reported, so the measured time cannot come out shorter than the
    // real wait.
    const auto from = Steady::now();
    controller->set_processing_info(info);

    ASSERT_TRUE(eventually(
        [&] { return controller->tray_state().call_app == api::CallAppProblem::WrongOutput; }, 4000ms));
    const auto took = Steady::now() - from;
    // The bound lies 100 ms under the two seconds to leave room for timing.
    EXPECT_GE(took, 1900ms) << "two whole seconds of the wrong output first";
    const auto t = sink->texts_after(from);
    EXPECT_NE(std::find(t.begin(), t.end(), "call_app wrongOutput true"), t.end()) << "notified once";

    // The reader is still active and the output is still the headphones; muting is the only thing
    // that changes.
    controller->set_master_muted(true);
    EXPECT_TRUE(
        eventually([&] { return controller->tray_state().call_app == api::CallAppProblem::None; }, 1000ms))
        << "muting clears it";
}

TEST_F(StatusMonitor, ADeviceChangeIsReadAgainAndAnnounced) {
    const auto from = Steady::now();
    auto listed = FixedDevices::standard();
    listed.inputs.push_back({"pulseaudio:usb_mic", "USB Microphone", false, 48000, 1});
    // The new list is in place before the controller is told, so the reading that follows finds
    // the added microphone.
    devices->set(listed);
    controller->note_devices_changed();
    EXPECT_TRUE(eventually([&] {
        const auto t = sink->texts_after(from);
        return std::find(t.begin(), t.end(), "devices_changed") != t.end();
    }));
}

// An engine that reports fixed performance figures.
class PerfEngine final : public controller::EngineHandle {
public:
    audio_engine::status::EngineStatus status() const override { return {}; }
    std::expected<void, controller::EngineError> send(audio_core::pipeline::PipelineChange) override {
        return {};
    }
    std::expected<void, session::error::SessionError> apply_live(const session::plan::ChangePlan&,
                                                                 const session::settings::Settings&,
                                                                 session::plan::BuiltLayers) override {
        return {};
    }
    std::chrono::nanoseconds frame_budget() const override { return 10ms; }
    diagnostics::MetricsSnapshot metrics() const override {
        diagnostics::MetricsSnapshot m;
        m.p50_us = 1235;  // 1.235 ms: 123.5 hundredths, rounded away from zero
        // 5.674 ms is under the half, so it becomes 5.67.
        m.p99_us = 5674;
        m.load = 0.12345;
        return m;
    }
    diagnostics::UsageSample usage() override {
        diagnostics::UsageSample u;
        u.memory_ok = true;
        // The integer division gives 52428, just short of the 52428.8 bytes in 0.05 MiB; the extra
        // byte takes it past the half, so one decimal reads 100.1 and not 100.0.
        u.resident_bytes = 100 * 1048576 + 1048576 / 20 + 1;  // just over 100.05 MiB
        // 12.25 is exact in binary and so a true tie: rounding away from zero gives 12.3, while
        // rounding to even would give 12.2.
        u.cpu_percent = 12.25;
        return u;
    }
    std::expected<audio_engine::recording::RecordingSummary, controller::EngineError> stop_recording()
        override {
        return std::unexpected(controller::EngineError(controller::EngineError::NotRecording{}));
    }
    audio_engine::status::EngineSummary stop() override { return {}; }
};

// Answers each start with a new PerfEngine and ignores its arguments, so the controller goes
// through its usual start while the figures stay fixed.
class PerfEngines final : public controller::EngineFactory {
public:
    std::expected<controller::StartedEngine, controller::EngineError> start(
        audio_core::pipeline::Pipeline, const audio_engine::config::EngineConfig&,
        const controller::StartContext&) override {
        return controller::StartedEngine{std::make_shared<PerfEngine>(), nullptr, {}};
    }
};

// Times are kept to two decimals, the load to three, and processor use and memory to one; the
// engine's figures are chosen at or near the halves, where a different rounding would show.
TEST(StatusMonitorPerf, KeepsThePerformanceFiguresWithTheirRoundings) {
    TempDir dir;
    auto c = simulated_config(dir.path(), std::make_shared<FixedDevices>());
    controller::ControllerServices services;
    services.engines = std::make_shared<PerfEngines>();
    auto controller = controller::Controller::create(c, std::make_shared<MonitorSink>(), std::move(services));
    ASSERT_TRUE(controller->wait_audio_ready(5000ms));
    auto settings = *session::settings::settings_from_text(controller->app_state().settings_json);
    settings.output_device = "pulseaudio:vellumix";
    ASSERT_TRUE(controller->update_settings(settings).has_value());
    ASSERT_TRUE(controller->start_with(std::nullopt).has_value());
    // The memory figure is optional and absent at first, so its arrival shows that a usage sample
    // has been taken in; only then is the event copied and checked.
    ASSERT_TRUE(eventually([&] { return controller->status_event().memory_mb.has_value(); }));
    const auto e = controller->status_event();
    EXPECT_DOUBLE_EQ(e.frame_p50_ms, 1.24);
    EXPECT_DOUBLE_EQ(e.frame_p99_ms, 5.67);
    EXPECT_DOUBLE_EQ(e.real_time_factor, 0.123);
    EXPECT_DOUBLE_EQ(e.cpu_percent, 12.3);
    EXPECT_DOUBLE_EQ(*e.memory_mb, 100.1);
    controller->shutdown();
}

}  // namespace
