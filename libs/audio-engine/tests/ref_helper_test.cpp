/*
 * Steps the helper and the processing thread's feed by hand over a simulated capture, and checks
 * how a converter passes between them when a session starts, ends or is refused. The tests built
 * on Rig set the wanted flag, then call helper.step(), which opens or closes a session and offers
 * or recalls its converter. feed.maintain() does the other half of the exchange, taking what
 * step() offered or handing back what it recalled, so the two must alternate in that order.
 * Outcomes are read from the capture's session counts, the echo snapshot and the warnings.
 */
#include "audio_engine/ref_helper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio_engine/ref_feed.hpp"

namespace {

using namespace audio_engine;
using namespace std::chrono_literals;
using ref_helper::Helper;
using shared::ReferenceState;

// Declaration order matters here: the helper and the feed are initialised from the pointers above
// them. The name callback captures `this`, so a Rig has to stay where it was built; a copy or a
// moved Rig would still read the first one's default_output.
struct Rig {
    std::shared_ptr<shared::Shared> shared = std::make_shared<shared::Shared>();
    std::shared_ptr<ref_helper::HelperFlags> flags = std::make_shared<ref_helper::HelperFlags>();
    std::shared_ptr<system_audio_capture::backend::SimulatedCapture> capture =
        std::make_shared<system_audio_capture::backend::SimulatedCapture>();
    std::shared_ptr<ref_helper::ConverterRing> to_worker = std::make_shared<ref_helper::ConverterRing>();
    std::shared_ptr<ref_helper::ConverterRing> from_worker = std::make_shared<ref_helper::ConverterRing>();
    // Read through the callback each time it is called, so a test can change the name after the
    // helper has been built.
    std::optional<std::string> default_output = "Speakers";
    Helper helper{ref_helper::HelperInit{
        .shared = shared,
        .flags = flags,
        .backend = capture,
        .default_output_name = [this] { return default_output; },
        .to_worker = to_worker,
        .from_worker = from_worker,
        .settings = {},
        .reference_buffer_frames = 128,
        .allow_permission_prompt = true,
        .guard_default_output = true,
    }};
    ref_feed::ReferenceFeed feed{480, to_worker, from_worker, flags};

    // Compares whole strings, so a test must spell out the complete warning. The list is copied
    // once so that begin and end belong to the same container.
    bool has_warning(std::string_view text) const {
        const auto w = shared->warnings();
        return std::find(w.begin(), w.end(), text) != w.end();
    }
};

TEST(RefHelper, HandsTheProcessingThreadAConverterOnceTheCaptureRuns) {
    Rig rig;
    rig.flags->wanted = true;
    rig.flags->has_echo = true;
    rig.helper.step();
    EXPECT_EQ(rig.capture->sessions_started(), 1u);
    const auto config = rig.capture->configs().front();
    EXPECT_EQ(config.exclude_devices.front(), "BlackHole");
    EXPECT_EQ(rig.shared->echo.snapshot().state, ReferenceState::Active);
    rig.feed.maintain();
    ASSERT_NE(rig.feed.converter(), nullptr);
    // Sessions count from 1, which lets a later test tell a stale converter from its successor
    // (session 2).
    EXPECT_EQ(rig.feed.converter()->session(), 1u);
    // The feed yields silence until the capture has delivered its target.
    EXPECT_FALSE(rig.feed.next_hop(1'000'000'000));
}

TEST(RefHelper, EndingTheSessionTakesTheConverterBackFromTheProcessingThread) {
    Rig rig;
    rig.flags->wanted = true;
    rig.flags->has_echo = true;
    rig.helper.step();
    rig.feed.maintain();
    ASSERT_NE(rig.feed.converter(), nullptr);
    rig.flags->wanted = false;
    std::atomic<bool> done{false};
    // step() waits for the converter to come back, so maintain() has to run on another thread in
    // the meantime, as it would in the engine.
    std::thread processing([&] {
        while (!done) {
            rig.feed.maintain();
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto before = std::chrono::steady_clock::now();
    rig.helper.step();
    done = true;
    // The feed belongs to the processing thread until this join; reading converter() earlier would
    // race with maintain().
    processing.join();
    // Well under the second after which the helper gives up, so passing shows that the feed
    // answered and that the wait did not simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_EQ(rig.feed.converter(), nullptr);
    EXPECT_EQ(rig.capture->sessions_ended(), 1u);
    EXPECT_EQ(rig.shared->echo.snapshot().state, ReferenceState::Idle);
    EXPECT_FALSE(rig.flags->return_converter);
}

// A processing thread too busy to answer within the helper's second: the
// request stands, and the next session's converter reaches it once the stale
// one is back.
TEST(RefHelper, AConverterReturnedLateStillMakesWayForTheNextSession) {
    Rig rig;
    rig.flags->wanted = true;
    rig.flags->has_echo = true;
    rig.helper.step();
    rig.feed.maintain();
    ASSERT_NE(rig.feed.converter(), nullptr);
    rig.flags->wanted = false;
    rig.helper.step();  // nobody answers: gives up after a second
    EXPECT_EQ(rig.capture->sessions_ended(), 1u);
    // The capture session has ended all the same, but the feed still holds converter 1, so the
    // request must outlive the step that made it.
    EXPECT_TRUE(rig.flags->return_converter);

    rig.flags->wanted = true;
    rig.helper.step();  // a new session; its converter waits for the old one
    EXPECT_EQ(rig.capture->sessions_started(), 2u);
    rig.feed.maintain();  // hands the stale converter back
    // Empty, not session 2: the new converter is held until a step has seen the old one come back.
    EXPECT_EQ(rig.feed.converter(), nullptr);
    // Collects the stale converter, clears the request and releases the new one, which the next
    // maintain() picks up.
    rig.helper.step();
    EXPECT_FALSE(rig.flags->return_converter);
    rig.feed.maintain();
    ASSERT_NE(rig.feed.converter(), nullptr);
    EXPECT_EQ(rig.feed.converter()->session(), 2u);
}

// The second step meets the same refusal again: it must neither start a capture nor add a second
// copy of the warning, hence the count of exactly 1.
TEST(RefHelper, RefusesADefaultOutputThatIsOurVirtualMicrophoneWithOneWarningPerName) {
    Rig rig;
    rig.flags->wanted = true;
    rig.flags->has_echo = true;
    rig.default_output = "Vellumix Output";
    rig.helper.step();
    rig.helper.step();
    EXPECT_EQ(rig.capture->sessions_started(), 0u);
    const auto snapshot = rig.shared->echo.snapshot();
    EXPECT_EQ(snapshot.state, ReferenceState::Failed);
    EXPECT_EQ(snapshot.message,
              "the system default output is the virtual microphone device (Vellumix Output)");
    const auto warnings = rig.shared->warnings();
    EXPECT_EQ(
        std::count(warnings.begin(), warnings.end(),
                   "Echo cancellation reference: the system default output is the virtual microphone device "
                   "(Vellumix Output); the tap would carry the processed microphone"),
        1);
}

// has_echo is left unset here. The size check covers both a repeat from the second step and any
// unrelated warning.
TEST(RefHelper, WarnsOnceWhenThePipelineHasNoEchoStage) {
    Rig rig;
    rig.flags->wanted = true;
    rig.helper.step();
    rig.helper.step();
    EXPECT_TRUE(rig.has_warning("echo cancellation is not available in this pipeline"));
    EXPECT_EQ(rig.shared->warnings().size(), 1u);
    EXPECT_EQ(rig.capture->sessions_started(), 0u);
}

TEST(RefHelper, ReportsAFailingCaptureAndThenItsRecovery) {
    Rig rig;
    rig.flags->wanted = true;
    rig.flags->has_echo = true;
    // The padding is deliberate: the warning below must show the message trimmed, as "(no
    // monitor)".
    rig.capture->set_state(system_audio_capture::status::CaptureState::Failed, "  no monitor  ");
    rig.helper.step();
    EXPECT_TRUE(rig.has_warning("Echo cancellation: system audio capture failed (no monitor); retrying"));
    rig.capture->set_state(system_audio_capture::status::CaptureState::Running, "");
    rig.helper.step();
    EXPECT_TRUE(rig.has_warning("Echo cancellation reference is active"));
}

TEST(RefHelper, PermissionWarningNotesAnUndeterminedPermission) {
    EXPECT_TRUE(ref_helper::echo_warning_permission_denied("Permission not determined yet")
                    .ends_with(" (not determined yet)"));
    EXPECT_FALSE(ref_helper::echo_warning_permission_denied("denied").ends_with(" (not determined yet)"));
}

}  // namespace
