// The governor's decisions with a reader the test drives and a short grace.
#include "controller/governor/governor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "controller/governor/startup.hpp"
#include "governor_fakes.hpp"

namespace {

using namespace governor_test;
using processing::ProcessingMode;
using processing::ReaderActive;
using readers::ReaderPoll;
using Strings = std::vector<std::string>;

// Each test builds a Rig, which runs a real governor against a fake host, reader and preferences,
// then changes the reader or the mode and checks the start and stop calls the host recorded. The
// governor decides on its own thread, so tests wait on the host for a call count or a published
// info before asserting, and sleep mainly to show that nothing more happens. No start is expected
// before arm(). The parameterized Launch cases at the end check how governor::launch combines the
// startup steps, the saved mode and the arming.
constexpr auto kGrace = 300ms;

struct Rig {
    // Returns only after the first info is out, so a test never races the initial poll. The check
    // is an EXPECT because gtest's fatal ASSERT macros cannot be used in a constructor.
    explicit Rig(ProcessingMode mode, ReaderPoll answer = ReaderPoll::Idle,
                 std::shared_ptr<readers::ReaderSource> source = nullptr)
        : reader(std::make_shared<FakeReader>(answer)), prefs(std::make_shared<FakePrefs>(mode)) {
        // A given source takes the place of the fake reader. The rig still creates `reader` then,
        // but calling set() on it no longer reaches the governor.
        governor = governor::Governor::build(host, source ? source : reader, prefs, kGrace);
        // The first pass polls and publishes.
        EXPECT_TRUE(host->wait([](const auto&, const auto& infos) { return !infos.empty(); }));
    }
    // Waits until the last info published satisfies `done`.
    bool published(const std::function<bool(const processing::ProcessingInfo&)>& done) {
        // Only the newest info is tested, so a state already replaced by a later one does not
        // count. A predicate must describe a state that lasts until the wait sees it.
        return host->wait(
            [&](const auto&, const auto& infos) { return !infos.empty() && done(infos.back()); });
    }

    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeReader> reader;
    std::shared_ptr<FakePrefs> prefs;
    // Declared last so that it is destroyed first, while the rig still holds the host, reader and
    // prefs it was built from.
    std::shared_ptr<governor::Governor> governor;
};

TEST(Governor, ACallStartsProcessingAndItsEndStopsItAfterTheGrace) {
    Rig rig(ProcessingMode::Automatic);
    rig.governor->arm(false);
    rig.reader->set(ReaderPoll::Reading);
    ASSERT_TRUE(rig.host->wait_calls(1));
    EXPECT_EQ(rig.host->calls(), Strings{"start call"});
    EXPECT_TRUE(rig.published([](const auto& i) { return i.reader_active == ReaderActive::Yes; }));

    // Taken before the reader goes idle. The governor can notice the change only later, so a stop
    // after a full grace is at least 300 ms from here and the lower bound cannot fail through slow
    // scheduling.
    const auto left = std::chrono::steady_clock::now();
    rig.reader->set(ReaderPoll::Idle);
    // During the grace the info already says the reader is gone, while `ending` tells that
    // processing is still on and about to stop.
    EXPECT_TRUE(rig.published([](const auto& i) { return i.ending && i.reader_active == ReaderActive::No; }));
    ASSERT_TRUE(rig.host->wait_calls(2));
    EXPECT_GE(std::chrono::steady_clock::now() - left, kGrace);
    EXPECT_EQ(rig.host->calls(), (Strings{"start call", "stop"}));
    EXPECT_TRUE(rig.published([](const auto& i) { return !i.ending; }));
}

TEST(Governor, AReaderReturningWithinTheGraceKeepsProcessingOn) {
    Rig rig(ProcessingMode::Automatic);
    rig.governor->arm(false);
    rig.reader->set(ReaderPoll::Reading);
    ASSERT_TRUE(rig.host->wait_calls(1));
    rig.reader->set(ReaderPoll::Idle);
    ASSERT_TRUE(rig.published([](const auto& i) { return i.ending; }));
    // 100 ms of the 300 ms grace, which leaves about 200 ms for the reader's return to be noticed
    // before the stop is due.
    std::this_thread::sleep_for(kGrace / 3);
    rig.reader->set(ReaderPoll::Reading);
    ASSERT_TRUE(
        rig.published([](const auto& i) { return !i.ending && i.reader_active == ReaderActive::Yes; }));
    // 600 ms goes well past the moment the first grace would have run out, so a countdown that was
    // not cancelled would show up as a "stop" here.
    std::this_thread::sleep_for(kGrace * 2);
    EXPECT_EQ(rig.host->calls(), Strings{"start call"});
}

TEST(Governor, AlwaysOnStartsForTheUserAndOffStopsButManualOffLeavesTheEngine) {
    Rig rig(ProcessingMode::Off);
    rig.governor->arm(false);
    auto info = rig.governor->set_mode(ProcessingMode::AlwaysOn);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->mode, ProcessingMode::AlwaysOn);
    ASSERT_TRUE(rig.host->wait_calls(1));
    // The host is told why it starts: "start user" for a chosen mode, against "start call" when a
    // reader begins.
    EXPECT_EQ(rig.host->calls(), Strings{"start user"});

    ASSERT_TRUE(rig.governor->set_mode(ProcessingMode::Off));
    ASSERT_TRUE(rig.host->wait_calls(2));
    EXPECT_EQ(rig.host->calls().back(), "stop");

    ASSERT_TRUE(rig.governor->set_mode(ProcessingMode::AlwaysOn));
    ASSERT_TRUE(rig.host->wait_calls(3));
    // Unlike set_mode(Off), which led to a "stop" above, this saves and publishes Off without a
    // call to the host. The calls stay at three: start, stop, start.
    ASSERT_TRUE(rig.governor->manual_off());
    EXPECT_EQ(rig.governor->mode(), ProcessingMode::Off);
    EXPECT_EQ(rig.prefs->processing_mode(), ProcessingMode::Off);
    EXPECT_TRUE(rig.published([](const auto& i) { return i.mode == ProcessingMode::Off; }));
    // A new poll result gives the governor another occasion to decide, which must not turn into a
    // late stop.
    rig.reader->set(ReaderPoll::Idle);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.host->calls().size(), 3u) << "manual off leaves the engine to the caller";
    EXPECT_EQ(rig.host->engine_state(), governor::kEngineRunning);
}

TEST(Governor, NothingStartsBeforeArmingAndAPendingPollDecidesRightAfter) {
    Rig rig(ProcessingMode::Automatic);
    rig.reader->set(ReaderPoll::Reading);
    // Reader state is published even before arming. Waiting for it proves the poll was handled, so
    // the empty call list below is a decision and not a delay.
    ASSERT_TRUE(rig.published([](const auto& i) { return i.reader_active == ReaderActive::Yes; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rig.host->calls().empty());

    // The reader is not set again after this, so the start has to come from the poll already seen.
    rig.governor->arm(false);
    ASSERT_TRUE(rig.host->wait_calls(1));
    EXPECT_EQ(rig.host->calls(), Strings{"start call"});
}

TEST(Governor, WithoutDetectionAutomaticModeKeepsProcessingOn) {
    auto source = std::make_shared<readers::NoDetection>();
    Rig rig(ProcessingMode::Automatic, ReaderPoll::Idle, source);
    EXPECT_TRUE(rig.published(
        [](const auto& i) { return i.detection_unavailable && i.reader_active == ReaderActive::Unknown; }));
    // Armed with true, the governor gives "start startup" as the reason; the tests that arm with
    // false and then see a reader get "start call".
    rig.governor->arm(true);
    ASSERT_TRUE(rig.host->wait_calls(1));
    EXPECT_EQ(rig.host->calls(), Strings{"start startup"});
    // With no detection there is no end of reading to notice, so even two graces later there is no
    // stop and no countdown.
    std::this_thread::sleep_for(kGrace * 2);
    EXPECT_EQ(rig.host->calls().size(), 1u);
    EXPECT_FALSE(rig.governor->info().ending);
}

TEST(Governor, AFailedStartIsTheProblemUntilTheNextPingStartsIt) {
    Rig rig(ProcessingMode::Automatic);
    rig.governor->arm(false);
    rig.host->refuse("No output device is chosen. Choose one in Devices, then press Start.");
    rig.reader->set(ReaderPoll::Reading);
    ASSERT_TRUE(rig.published([](const auto& i) { return i.problem.has_value(); }));
    EXPECT_EQ(*rig.governor->info().problem,
              "No output device is chosen. Choose one in Devices, then press Start.");

    rig.host->refuse(std::nullopt);
    // The same answer as before still counts as a ping and retries the start. The host records
    // refused starts too, hence two "start call" entries.
    rig.reader->set(ReaderPoll::Reading);
    ASSERT_TRUE(rig.host->wait_calls(2));
    EXPECT_EQ(rig.host->calls(), (Strings{"start call", "start call"}));
    EXPECT_TRUE(rig.published([](const auto& i) { return !i.problem; }));
}

TEST(Governor, ASaveFailureChangesNothingAndToggleFallsBackToAutomatic) {
    Rig rig(ProcessingMode::Off);
    // With saving broken, all three ways to change the mode must return an error and leave the
    // mode at Off, so a mode is never in force without being saved.
    rig.prefs->fail(true);
    EXPECT_EQ(rig.governor->set_mode(ProcessingMode::AlwaysOn).error(),
              "Could not save the preferences: disk full");
    EXPECT_FALSE(rig.governor->toggle().has_value());
    EXPECT_FALSE(rig.governor->manual_off().has_value());
    EXPECT_EQ(rig.governor->mode(), ProcessingMode::Off);

    rig.prefs->fail(false);
    // Off cannot serve as the mode to switch back on to, so toggle() picks Automatic. Its value is
    // the new state: true for on, then false for off.
    rig.prefs->set_last_on(ProcessingMode::Off);
    EXPECT_EQ(rig.governor->toggle(), true);
    EXPECT_EQ(rig.governor->mode(), ProcessingMode::Automatic);
    EXPECT_EQ(rig.governor->toggle(), false);
    EXPECT_EQ(rig.governor->mode(), ProcessingMode::Off);
}

TEST(Governor, PublishesOnlyWhatChanged) {
    Rig rig(ProcessingMode::Automatic);
    ASSERT_TRUE(rig.published([](const auto& i) { return i.reader_active == ReaderActive::No; }));
    // The next three calls repeat what is already published: the same info, the same Idle answer
    // and the same absent shortcut error. The count must not move.
    const auto before = rig.host->published().size();
    rig.governor->publish();
    rig.reader->set(ReaderPoll::Idle);
    rig.governor->set_shortcut_status(std::nullopt);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rig.host->published().size(), before);

    rig.governor->set_shortcut_status("Alt+Cmd+M is already used by another app. Choose another shortcut.");
    EXPECT_TRUE(rig.published([](const auto& i) { return i.shortcut_error.has_value(); }));
    EXPECT_EQ(rig.host->published().size(), before + 1);
}

TEST(Governor, ShutdownLeavesAStuckThreadAfterTwoSecondsAndReturnsAtOnceTheSecondTime) {
    Rig rig(ProcessingMode::AlwaysOn);
    // The host now blocks inside the start call, which keeps the governor's thread from ending
    // when shutdown() asks it to.
    rig.host->hold(true);
    rig.governor->arm(true);
    ASSERT_TRUE(rig.host->wait_calls(1));
    const auto begin = std::chrono::steady_clock::now();
    rig.governor->shutdown();
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, governor::kShutdownLimit);
    EXPECT_LT(waited, governor::kShutdownLimit + 1s);
    const auto again = std::chrono::steady_clock::now();
    rig.governor->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
    // The thread left behind ends by itself once the host lets go, and takes
    // its share of the host with it.
    rig.governor.reset();
    rig.host->hold(false);
    const auto until = std::chrono::steady_clock::now() + 3s;
    // The count falls to 1 when only the rig still holds the host. The three-second deadline turns
    // a leaked thread into a failed check instead of an endless loop.
    while (rig.host.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rig.host.use_count(), 1);
}

// Records the order of the steps. The output step fails in every case, so each case also shows
// that launch reports the error and carries on.
class FakeSteps final : public governor::StartupSteps {
public:
    std::expected<bool, std::string> ensure_default_output() override {
        calls.push_back("ensure");
        return std::unexpected(std::string("Audio system is busy"));
    }
    // No case lists "check", so a launch that called this step itself would fail the comparison.
    governor::Outcome check_auto_start() override {
        calls.push_back("check");
        return {};
    }
    void run_auto_start() override { calls.push_back("auto start"); }
    Strings calls;
};

struct LaunchCase {
    const char* name;
    ProcessingMode mode;
    Strings steps;
    // Whether the note in the preferences is gone after launch. It stays only for alwaysOn, the
    // one case that runs the auto start.
    bool note_cleared;
    Strings host;
};
class Launch : public testing::TestWithParam<LaunchCase> {};

TEST_P(Launch, ArmsByTheMode) {
    Rig rig(GetParam().mode, ReaderPoll::Unknown);
    FakeSteps steps;
    testing::internal::CaptureStderr();
    governor::launch(*rig.governor, steps, *rig.prefs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not choose a default output: Audio system is busy\n");
    EXPECT_EQ(steps.calls, GetParam().steps);
    EXPECT_EQ(rig.prefs->note().has_value(), !GetParam().note_cleared);
    // The result is ignored because the next line compares the whole list and gives a clearer
    // failure.
    rig.host->wait_calls(GetParam().host.size(), 300ms);
    EXPECT_EQ(rig.host->calls(), GetParam().host);
}

// The last argument names each case after its mode, as in Modes/Launch.ArmsByTheMode/alwaysOn.
// gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Modes, Launch,
    testing::Values(
        LaunchCase{"automatic", ProcessingMode::Automatic, {"ensure"}, true, {"start startup"}},
        LaunchCase{"alwaysOn", ProcessingMode::AlwaysOn, {"ensure", "auto start"}, false, {"start call"}},
        LaunchCase{"off", ProcessingMode::Off, {"ensure"}, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
