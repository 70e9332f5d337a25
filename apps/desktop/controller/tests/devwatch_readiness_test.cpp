/*
 * Follows the device list from the first attempt to read it to the callbacks that report later
 * changes. The startup loop retries a failing source with growing delays, stores the first list in
 * the shared Readiness, moves it from Busy to Ready and then watches the source. A noted change
 * makes a reread due; one reread runs at a time, and it refreshes the cache and compares device
 * identities. The scripted source and the replaced sleep let the retry tests run without real
 * delays.
 */
#include "controller/devices/devwatch_readiness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "controller/devices/devwatch_registry.hpp"
#include "controller/devices/ui.hpp"
#include "fake_device_source.hpp"

namespace {

using namespace std::chrono_literals;
using devices_testing::FakeSource;
using devices_testing::one_input;
using devwatch::AudioStatus;
using devwatch::Readiness;
using Clock = std::chrono::steady_clock;

devices::DevicesResult failure(const char* text) { return std::unexpected(std::string(text)); }

// The sixth delay would double to 32s and is cut to 30s; the count of 40 checks that a long run of
// failures stays there.
TEST(Backoff, DoublesFromOneSecondToSixteenThenStaysAtThirty) {
    const std::vector<std::pair<std::uint32_t, const char*>> table{
        {1, "1s"}, {2, "2s"}, {3, "4s"}, {4, "8s"}, {5, "16s"}, {6, "30s"}, {40, "30s"}};
    for (const auto& [n, text] : table)
        EXPECT_EQ(devwatch::delay_text(devwatch::backoff_delay(n)), text) << n;
}

// Collects what one startup run does. The callbacks made by init() capture this object, so it must
// stay in place and outlive the AudioInit it hands out.
struct InitRun {
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<Readiness> readiness = std::make_shared<Readiness>();
    std::vector<AudioStatus> app_states;  // the readiness each time the state was sent
    std::chrono::milliseconds slept{0};
    int first_devices = 0;
    int published = 0;
    int changes_noted = 0;
    std::atomic<bool> stop{false};

    devwatch::AudioInit init() {
        devwatch::AudioInit init;
        init.source = source;
        init.readiness = readiness;
        init.stopping = [this] { return stop.load(); };
        init.send_app_state = [this] { app_states.push_back(readiness->status()); };
        init.on_first_devices = [this](const devices::Devices&) {
            ++first_devices;
            // The first list must be handled before anyone can see Ready, so this fails if the
            // status moves too early.
            EXPECT_NE(readiness->status(), AudioStatus::Ready);
        };
        init.publish_ready = [this] {
            ++published;
            app_states.push_back(readiness->status());
        };
        init.on_change = [this] {
            ++changes_noted;
            readiness->note_devices_changed();
        };
        // Adds up the time instead of sleeping. The bound on each step matters because a stop can
        // only be noticed between steps.
        init.sleep = [this](std::chrono::milliseconds step) {
            EXPECT_LE(step, 100ms);
            slept += step;
        };
        return init;
    }
};

TEST(AudioInit, BacksOffOneTwoFourSecondsThenBecomesReadyAndWatches) {
    InitRun run;
    // The source repeats its last result, so after three failures each further call would succeed.
    run.source = std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{
        failure("no server"), failure("no server"), failure("no server"), one_input("pulseaudio:mic")});
    auto init = run.init();
    testing::internal::CaptureStderr();
    devwatch::run_audio_init(init);
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(errors,
              "the audio devices are not available yet (no server); trying again in 1s\n"
              "the audio devices are not available yet (no server); trying again in 2s\n"
              "the audio devices are not available yet (no server); trying again in 4s\n");
    // The three waits add up: 1s + 2s + 4s.
    EXPECT_EQ(run.slept, 7s);
    // Busy is sent once, not once for each failed attempt.
    EXPECT_EQ(run.app_states, (std::vector<AudioStatus>{AudioStatus::Busy, AudioStatus::Ready}));
    EXPECT_EQ(run.readiness->status(), AudioStatus::Ready);
    EXPECT_EQ(run.readiness->cache(), one_input("pulseaudio:mic"));
    // The prefix tells inputs from outputs, as one id may occur in both lists.
    EXPECT_EQ(run.readiness->ids(), (std::vector<std::string>{"i:pulseaudio:mic"}));
    EXPECT_EQ(run.first_devices, 1);
    EXPECT_TRUE(run.readiness->watched());
    // The fake source never calls its callback by itself, so this one change comes from the
    // startup run. It leaves a reread due, which picks up a device that changed between the first
    // listing and the watch.
    EXPECT_EQ(run.changes_noted, 1);
    EXPECT_TRUE(run.readiness->due().has_value());
}

TEST(AudioInit, AnUnwatchedSourceLeavesTheListUnwatchedAndAStopEndsTheWait) {
    InitRun run;
    run.source = std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{one_input("a")});
    run.source->watch_answer = false;
    auto init = run.init();
    devwatch::run_audio_init(init);
    EXPECT_FALSE(run.readiness->watched());
    EXPECT_EQ(run.changes_noted, 0);

    InitRun stopped;
    // This source fails forever, so only the stop can end the run.
    stopped.source = std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{failure("x")});
    auto stopping_init = stopped.init();
    stopping_init.sleep = [&](std::chrono::milliseconds step) {
        stopped.slept += step;
        if (stopped.slept >= 300ms) stopped.stop = true;
    };
    testing::internal::CaptureStderr();
    devwatch::run_audio_init(stopping_init);
    testing::internal::GetCapturedStderr();
    // The stop is set once 300ms have been added, well inside the first 1s delay, and no further
    // step is slept after it.
    EXPECT_EQ(stopped.slept, 300ms);
    EXPECT_EQ(stopped.readiness->status(), AudioStatus::Busy);
}

TEST(Readiness, MovesOnlyForward) {
    Readiness readiness;
    readiness.advance(AudioStatus::Ready);
    // A step back is ignored, and the returned value is the status still in force, not the one
    // asked for.
    EXPECT_EQ(readiness.advance(AudioStatus::Busy), AudioStatus::Ready);
    EXPECT_EQ(readiness.status(), AudioStatus::Ready);
}

TEST(Readiness, WaitersGiveUpAtTheLimitOrAtShutdownAndPassOnceReady) {
    Readiness readiness;
    std::atomic<bool> shutting_down{false};
    const auto start = Clock::now();
    EXPECT_FALSE(readiness.wait_ready(300ms, shutting_down));
    EXPECT_GE(Clock::now() - start, 300ms);

    auto waiter =
        std::async(std::launch::async, [&] { return readiness.wait_ready(std::nullopt, shutting_down); });
    // Gives the waiter time to block, so that the shutdown has to wake it.
    std::this_thread::sleep_for(50ms);
    shutting_down = true;
    // Setting the flag notifies nobody; a waiter without a limit has to be woken to look at it.
    readiness.wake_all();
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());

    readiness.advance(AudioStatus::Ready);
    // The shutdown flag is still set here: Ready wins over it.
    EXPECT_TRUE(readiness.wait_ready(std::nullopt, shutting_down));
}

TEST(Reread, ABurstOfNotificationsGivesOneReread) {
    Readiness readiness;
    const auto t = Clock::now();
    // The five notifications lie at t, t+20ms and so on up to t+80ms, and together they give one
    // reread, due after t+500ms and by t+600ms.
    for (int i = 0; i < 5; ++i) readiness.note_devices_changed(t + i * 20ms);
    EXPECT_FALSE(readiness.begin_due_reread(t + 500ms));
    EXPECT_TRUE(readiness.begin_due_reread(t + 600ms));
    EXPECT_FALSE(readiness.begin_due_reread(t + 700ms));
    readiness.note_devices_changed(t + 700ms);
    EXPECT_FALSE(readiness.begin_due_reread(t + 2s));  // one is still running
    // The change noted during the running reread was kept, so the next one can begin as soon as
    // this one ends.
    readiness.end_reread();
    EXPECT_TRUE(readiness.begin_due_reread(t + 2s));
}

// Runs rereads one at a time over a shared Readiness and counts what each of them reports.
struct RereadRun {
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<Readiness> readiness = std::make_shared<Readiness>();
    int devices_changed = 0;
    int rechecked = 0;

    void pass() {
        devwatch::Reread reread{.source = source,
                                .readiness = readiness,
                                .devices_changed = [this] { ++devices_changed; },
                                .recheck_output = [this](const devices::Devices&) { ++rechecked; }};
        // The reread must be claimed before it runs; reread() gives the claim back itself, which
        // the check below confirms.
        ASSERT_TRUE(readiness->begin_reread());
        devwatch::reread(reread);
        EXPECT_FALSE(readiness->reread_running());
    }
};

TEST(Reread, TellsTheWindowsOnlyWhenTheSetOfDevicesChanged) {
    using devices_testing::device;
    const devices::Devices two{
        .inputs = {device("pulseaudio:b", "B", true), device("pulseaudio:a", "A", false)},
        .outputs = {device("pulseaudio:a", "Out", true)}};
    // A new name and sample rate leave the ids as they were, so this list counts as the same set
    // of devices.
    devices::Devices renamed = two;
    renamed.inputs[0].name = "B renamed";
    renamed.inputs[0].sample_rate = 44100;
    devices::Devices unplugged = renamed;
    // Takes away the input pulseaudio:a while the output with the same id stays, so the change
    // shows only if the two are told apart.
    unplugged.inputs.pop_back();

    RereadRun run;
    run.source = std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{two, renamed, unplugged});
    // Without stored identities there is nothing to compare with, and no pass would report a
    // change on the first list.
    run.readiness->store_ids(devwatch::device_ids(two));
    // The identities come out sorted, though the inputs list b before a; the mere order of a
    // listing is therefore no change.
    EXPECT_EQ(*run.readiness->ids(),
              (std::vector<std::string>{"i:pulseaudio:a", "i:pulseaudio:b", "o:pulseaudio:a"}));

    run.pass();
    EXPECT_EQ(run.devices_changed, 0);
    run.pass();
    EXPECT_EQ(run.devices_changed, 0);
    // The cache takes the new name even though the windows are not told.
    EXPECT_EQ(run.readiness->cache()->inputs[0].name, "B renamed");
    run.pass();
    EXPECT_EQ(run.devices_changed, 1);
    // The output is rechecked after each successful pass, whether or not the set changed.
    EXPECT_EQ(run.rechecked, 3);
}

TEST(Reread, AFailureKeepsTheCacheAndSchedulesItsOwnRetry) {
    RereadRun run;
    run.source = std::make_shared<FakeSource>(
        std::deque<devices::DevicesResult>{failure("gone"), failure("gone"), one_input("a")});
    run.readiness->store_cache(one_input("old"));
    testing::internal::CaptureStderr();
    const auto before = Clock::now();
    run.pass();
    run.pass();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
              "could not read the device list (gone); trying again in 1s\n"
              "could not read the device list (gone); trying again in 2s\n");
    EXPECT_EQ(run.readiness->reread_failures(), 2u);
    // A failed pass leaves the last good list in place.
    EXPECT_EQ(run.readiness->cache(), one_input("old"));
    ASSERT_TRUE(run.readiness->due());
    // The second failure in a row waits 2s, counted from a moment after the one taken before both
    // passes.
    EXPECT_GE(*run.readiness->due(), before + 2s);
    // This pass claims the reread directly and so need not wait for the due time. Its success sets
    // the failure count back to zero.
    run.pass();
    EXPECT_EQ(run.readiness->reread_failures(), 0u);
    EXPECT_EQ(run.devices_changed, 0);  // no identities were stored before
}

TEST(DevicesForUi, AnswerTheCacheUntilReadyThenTheSource) {
    Readiness readiness;
    FakeSource source({failure("busy")});
    EXPECT_EQ(devices::list_devices_for_ui(readiness, source), devices::Devices{});
    // Until Ready the source is not asked at all, so a slow sound server cannot hold up the
    // answer.
    EXPECT_EQ(source.calls.load(), 0);

    readiness.advance(AudioStatus::Ready);
    // With nothing cached the source's error is passed on; once a list is stored, the next failure
    // is covered by that list.
    EXPECT_EQ(devices::list_devices_for_ui(readiness, source), failure("busy"));
    readiness.store_cache(one_input("cached"));
    EXPECT_EQ(devices::list_devices_for_ui(readiness, source), one_input("cached"));

    FakeSource fresh({one_input("fresh")});
    EXPECT_EQ(devices::list_devices_for_ui(readiness, fresh), one_input("fresh"));
    // A successful answer also replaces the cached list.
    EXPECT_EQ(readiness.cache(), one_input("fresh"));
}

TEST(WatchRegistry, InstallsOnceAndKeepsEveryCallbackWhateverOneDoes) {
    int installs = 0;
    // The installer answers nullopt for success and a text for the reason of a failure.
    devwatch::Registry registry([&](devwatch::Registry&) -> std::optional<std::string> {
        ++installs;
        return std::nullopt;
    });
    std::vector<int> calls;
    EXPECT_TRUE(registry.add([&] { calls.push_back(1); }));
    EXPECT_TRUE(registry.add([&] {
        calls.push_back(2);
        // The exception must stay inside fire(), or the third callback would never run and the
        // test itself would end here.
        throw std::runtime_error("broken callback");
    }));
    EXPECT_TRUE(registry.add([&] { calls.push_back(3); }));
    EXPECT_EQ(installs, 1);
    registry.fire();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

// A program that starts before its sound server watches once the server is
// there: the failed installation is no verdict for the rest of the process.
TEST(WatchRegistry, AFailedInstallationIsTriedAgainByTheNextCallbackAndReportedOnce) {
    bool server_up = false;
    int tries = 0;
    devwatch::Registry registry([&](devwatch::Registry&) -> std::optional<std::string> {
        ++tries;
        if (!server_up) return "no server";
        return std::nullopt;
    });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(registry.add([] {}));
    EXPECT_FALSE(registry.add([] {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not watch the device list (no server)\n");
    server_up = true;
    int fired = 0;
    EXPECT_TRUE(registry.add([&] { ++fired; }));
    EXPECT_TRUE(registry.add([] {}));
    // Two failed tries and one that succeeds; the fourth add finds the watch installed and does
    // not try again.
    EXPECT_EQ(tries, 3);
    registry.fire();
    EXPECT_EQ(fired, 1);
}

}  // namespace
