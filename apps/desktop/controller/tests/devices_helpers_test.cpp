/*
 * Checks the layers that keep a hanging or slow device lookup from blocking its caller. Work runs
 * on helper threads with a time limit, and a process-wide counter caps how many may exist at once,
 * so tests that use helpers directly also wait for the count to return to zero. Above that, the
 * guard lets callers share one lookup and keeps a late result for the next caller. A fake source
 * that can be held closed and opened makes these overlaps repeatable. The last tests cover the
 * fixed simulated list and the choice of source for the application.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "controller/devices/assembly.hpp"
#include "controller/devices/bounded.hpp"
#include "controller/devices/child.hpp"
#include "controller/devices/guarded.hpp"
#include "controller/devices/source.hpp"
#include "fake_device_source.hpp"
#include "vlmx/thread_name.hpp"

namespace {

using namespace std::chrono_literals;
using devices_testing::FakeSource;
using devices_testing::one_input;
using Clock = std::chrono::steady_clock;

// Waits (briefly) until the process-wide count of helpers reaches `value`.
bool counter_reaches(std::uint32_t value) {
    // A helper gives its place back on its own thread, possibly a little after the caller has its
    // result, so the count is polled and not read once.
    const auto until = Clock::now() + 2s;
    while (devices::call_counter().load() != value) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BoundedHelpers, AFifthIsRefusedAtOnceUntilOneOfFourEnds) {
    // The count covers the whole process. A helper left over from an earlier test would use up one
    // of the four places and make the loop below fail.
    ASSERT_TRUE(counter_reaches(0));
    std::promise<void> release_promise;
    // Each helper holds its own copy of the shared future, so one set_value frees all four and
    // none of them refers to a local of this test.
    std::shared_future<void> release = release_promise.get_future().share();
    for (int i = 0; i < 4; ++i) {
        // The call gives up after 10 ms, but the helper goes on waiting and keeps its place. Four
        // such calls therefore fill the limit.
        EXPECT_FALSE(devices::run_with_timeout("vlmx-test-stuck", 10ms, [release] { release.wait(); }));
    }
    EXPECT_EQ(devices::call_counter().load(), 4u);

    const auto before = Clock::now();
    EXPECT_FALSE(devices::run_counted("vlmx-test-fifth", 5s, [] { return 1; }).has_value());
    // The fifth call was given 5 s. Coming back within 1 s shows that it was refused and did not
    // wait for a place.
    EXPECT_LT(Clock::now() - before, 1s);

    release_promise.set_value();
    // The places are free only once the released helpers have really ended. Without this wait the
    // next call could still be refused.
    ASSERT_TRUE(counter_reaches(0));
    EXPECT_EQ(devices::run_counted("vlmx-test-fifth", 5s, [] { return 7; }), 7);
}

TEST(BoundedHelpers, RunOnANamedThreadAndReportAFailureAsNoResult) {
    const auto name =
        devices::run_counted("vlmx-shutdown-of-everything", 5s, [] { return vlmx::current_thread_name(); });
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "vlmx-shutdown-o");  // cut to the 15 bytes Linux keeps
    // An exception must not leave the helper's thread, since that would end the whole process. The
    // caller sees an empty result, the same as after a timeout, and this also holds for a thrown
    // value that is no std::exception.
    EXPECT_FALSE(devices::run_counted("vlmx-test", 5s, []() -> int { throw std::runtime_error("boom"); }));
    EXPECT_FALSE(devices::run_with_timeout("vlmx-test", 5s, [] { throw 1; }));
    EXPECT_TRUE(devices::run_with_timeout("vlmx-test", 5s, [] {}));
    // Helpers that ended by throwing have given their places back too.
    EXPECT_TRUE(counter_reaches(0));
}

TEST(GuardedDevices, ConcurrentCallersShareOneLookup) {
    auto inner = std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{one_input("a")});
    // Closed, the source holds its lookup open, so both callers can arrive while it is still under
    // way.
    inner->close();
    devices::GuardedDevices guarded(inner, 5s);
    auto first = std::async(std::launch::async, [&] { return guarded.list(); });
    auto second = std::async(std::launch::async, [&] { return guarded.list(); });
    // Gives both callers time to join. If the second came only after the result had been taken, it
    // would start a lookup of its own and the count below would be 2.
    std::this_thread::sleep_for(100ms);
    inner->open();
    EXPECT_EQ(first.get(), one_input("a"));
    EXPECT_EQ(second.get(), one_input("a"));
    EXPECT_EQ(inner->calls.load(), 1);
    // Taken: the next caller starts a fresh lookup.
    EXPECT_EQ(guarded.list(), one_input("a"));
    EXPECT_EQ(inner->calls.load(), 2);
}

TEST(GuardedDevices, ALateResultGoesToTheNextCallerWhoJoinsTheSameLookup) {
    auto inner = std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{one_input("late")});
    inner->close();
    devices::GuardedDevices guarded(inner, 300ms);
    const auto start = Clock::now();
    // The first caller gives up after 300 ms with the busy text, while the lookup behind it goes
    // on.
    EXPECT_EQ(guarded.list(), std::unexpected(std::string(devices::BUSY_TEXT)));
    EXPECT_GE(Clock::now() - start, 300ms);

    // The second caller joins the lookup that is still held. The source opens after about 100 ms,
    // well within this caller's own 300 ms.
    auto joined = std::async(std::launch::async, [&] { return guarded.list(); });
    std::this_thread::sleep_for(100ms);
    inner->open();
    EXPECT_EQ(joined.get(), one_input("late"));
    // One call in total: the late result was handed on and not looked up again.
    EXPECT_EQ(inner->calls.load(), 1);
}

TEST(GuardedDevices, ForwardsTheWatchToItsInnerSource) {
    auto inner = std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{one_input("a")});
    devices::GuardedDevices guarded(inner, 1s);
    EXPECT_TRUE(guarded.watch([] {}));
    // The true result alone could come from the guard itself. The flag on the inner source shows
    // that the request reached it.
    EXPECT_TRUE(inner->watched);
}

TEST(SimulatedDevices, ListTheTwoFixedDevicesAndAreNotWatched) {
    devices::SimulatedDevices simulated;
    const auto listed = simulated.list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->inputs.size(), 1u);
    ASSERT_EQ(listed->outputs.size(), 1u);
    EXPECT_EQ(listed->inputs[0], (devices::DeviceInfo{.id = "simulated-input",
                                                      .name = "Simulated Microphone",
                                                      .is_default = true,
                                                      .sample_rate = 48000,
                                                      .channels = 1}));
    EXPECT_EQ(listed->outputs[0], (devices::DeviceInfo{.id = "simulated-output",
                                                       .name = "Simulated Virtual Mic",
                                                       .is_default = true,
                                                       .sample_rate = 48000,
                                                       .channels = 2}));
    // The list is fixed and has no changes to report, so watch() says that it is not watching.
    EXPECT_FALSE(simulated.watch([] {}));
}

TEST(ApplicationSource, IsSimulatedOrTheGuardedListingChildOfThisProgram) {
    // The cast gives a pointer only if the object is of that class, so this checks which kind of
    // source was chosen without listing any devices.
    EXPECT_TRUE(std::dynamic_pointer_cast<devices::SimulatedDevices>(devices::application_source(true)));
    EXPECT_TRUE(std::dynamic_pointer_cast<devices::GuardedDevices>(devices::application_source(false)));
    const auto child =
        devices::ChildDevices::for_this_program(1s, std::make_shared<devices::SimulatedDevices>());
    ASSERT_TRUE(child);
    // Nothing has been listed yet, so the count of failures starts at zero.
    EXPECT_EQ(child->failures_in_a_row(), 0u);
}

}  // namespace
