// The call-app problem from sequences of detector inputs.
#include "controller/governor/callapp.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using api::CallAppProblem;
using callapp::CallAppDetector;
using callapp::Inputs;

// The starting point for most cases: someone reads the microphone, nothing is muted and the engine
// runs, so only the two arguments decide whether the output looks wrong. The hop counters keep
// their defaults, and tests that need speech raise them on the returned copy.
Inputs in_call(bool own_present, bool output_is_own) {
    return Inputs{.reader_active = true,
                  .master_muted = false,
                  .engine_running = true,
                  .own_device_present = own_present,
                  .output_is_own = output_is_own};
}

TEST(CallAppDetector, WrongOutputAfterTwoWholeSeconds) {
    CallAppDetector d;
    const auto wrong = in_call(true, false);
    // The first update with the wrong output only starts the clock. At 1.9 s the wait is still too
    // short, and exactly 2 s is already enough.
    EXPECT_EQ(d.update(0s, wrong), CallAppProblem::None);
    EXPECT_EQ(d.update(1900ms, wrong), CallAppProblem::None) << "1.9 s";
    EXPECT_EQ(d.update(2s, wrong), CallAppProblem::WrongOutput);
    EXPECT_EQ(d.update(10s, in_call(true, true)), CallAppProblem::None) << "the condition changed";
}

TEST(CallAppDetector, TheGateClearsAtOnce) {
    struct Gate {
        const char* name;
        Inputs inputs;
    };
    auto muted = in_call(true, false);
    muted.master_muted = true;
    auto no_reader = in_call(true, false);
    no_reader.reader_active = false;
    auto stopped = in_call(true, false);
    stopped.engine_running = false;
    for (const Gate& gate : {Gate{"muted", muted}, Gate{"no reader", no_reader}, Gate{"stopped", stopped}}) {
        CallAppDetector d;
        // The wrong output is seen from 0 s, so the problem stands at 3 s and there is something
        // for the gate to clear.
        d.update(0s, in_call(true, false));
        ASSERT_EQ(d.update(3s, in_call(true, false)), CallAppProblem::WrongOutput);
        EXPECT_EQ(d.update(3010ms, gate.inputs), CallAppProblem::None) << gate.name;
        // The output was first wrong at 0 s, so a detector that only hid the problem while gated
        // would report it again here. None shows that the gate also dropped the old start time.
        EXPECT_EQ(d.update(3020ms, in_call(true, false)), CallAppProblem::None)
            << gate.name << ": the two seconds start again";
    }
}

TEST(CallAppDetector, SilentAfter300SpeechHopsWithoutAnAudibleOne) {
    CallAppDetector d;
    // Our own output is in use, so WrongOutput cannot appear and hide the silence check.
    auto in = in_call(true, true);
    // A count above zero at the first update must not pass for audible sound later: only increases
    // over the baseline matter.
    in.audible_hops = 50;
    auto now = 0ms;
    EXPECT_EQ(d.update(now, in), CallAppProblem::None) << "baseline";
    for (int hop = 1; hop <= 299; ++hop) {
        ++in.speech_hops;
        now += 10ms;
        ASSERT_EQ(d.update(now, in), CallAppProblem::None) << hop;
    }
    ++in.speech_hops;
    EXPECT_EQ(d.update(now + 10ms, in), CallAppProblem::Silent) << "the 300th";
    EXPECT_EQ(d.update(now + 20ms, in), CallAppProblem::Silent) << "stays";
    ++in.audible_hops;
    EXPECT_EQ(d.update(now + 30ms, in), CallAppProblem::None) << "an audible hop clears it";
}

TEST(CallAppDetector, AnotherOutputWithoutOurOwnDeviceIsNoProblem) {
    CallAppDetector d;
    auto in = in_call(false, false);
    // The loop passes both limits, with 500 speech hops against 300 and 4.99 s against 2 s, so the
    // missing device alone keeps the result at None.
    for (int i = 0; i < 500; ++i) {
        ++in.speech_hops;
        ASSERT_EQ(d.update(std::chrono::milliseconds(10 * i), in), CallAppProblem::None);
    }
}

TEST(CallAppDetector, ACounterThatWentBackStartsANewBaseline) {
    CallAppDetector d;
    auto in = in_call(true, true);
    in.speech_hops = 1000;
    d.update(0s, in);
    // 1299 is 299 hops above the baseline of 1000, one short of the limit.
    in.speech_hops = 1299;
    ASSERT_EQ(d.update(1s, in), CallAppProblem::None);
    in.speech_hops = 10;  // a new engine
    EXPECT_EQ(d.update(2s, in), CallAppProblem::None);
    // Counted from the new baseline of 10, 309 is again 299 hops and 310 is the 300th. Had the 299
    // hops from before the drop been kept, 309 would already report Silent.
    in.speech_hops = 309;
    EXPECT_EQ(d.update(3s, in), CallAppProblem::None);
    in.speech_hops = 310;
    EXPECT_EQ(d.update(4s, in), CallAppProblem::Silent);
}

}  // namespace
