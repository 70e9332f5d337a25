/*
 * Checks how blocking_hal runs work on a helper thread: it passes results through, answers busy on
 * an exception or overrun, and refuses a fifth call while four are stuck. The tests share
 * devices::call_counter(), the count of helpers in use, so those that leave helpers running wait
 * for it to return to zero before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/blocking.hpp"

using namespace std::chrono_literals;
using Result = std::expected<int, std::string>;

namespace {

// A helper that blocks until the test lets it go.
struct Gate {
    std::promise<void> open;
    // Initialized from the promise above, so the two members must stay in this order. A shared
    // future lets several helpers wait on the same gate.
    std::shared_future<void> opened = open.get_future().share();
};

// Polls every 2 ms for up to 5 s, then tries once more, so a condition met during the last sleep
// still counts.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

TEST(BlockingHal, PassesTheWorksOwnResult) {
    EXPECT_EQ(commands::blocking_hal("vlmx-test", 2s, [] { return Result(3); }), Result(3));
    EXPECT_EQ(commands::blocking_hal("vlmx-test", 2s, [] { return Result(std::unexpect, "no device"); }),
              Result(std::unexpect, "no device"));
}

TEST(BlockingHal, AnAbnormalEndOrAnOverrunAnswersBusy) {
    const Result busy(std::unexpect, std::string(devices::BUSY_TEXT));
    EXPECT_EQ(commands::blocking_hal("vlmx-test", 2s, []() -> Result { throw std::runtime_error("x"); }),
              busy);
    // Shared ownership, because the helper writes the flag after the call that started it has
    // returned.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The work takes 150 ms against a limit of 30 ms, so the caller gives up well before it ends.
    EXPECT_EQ(commands::blocking_hal("vlmx-test", 30ms,
                                     [finished] {
                                         std::this_thread::sleep_for(150ms);
                                         finished->store(true);
                                         return Result(1);
                                     }),
              busy);
    // The overrunning helper still completes, and gives its place back.
    EXPECT_TRUE(eventually([&] { return finished->load() && devices::call_counter().load() == 0; }));
}

TEST(BlockingHal, FourStuckHelpersMakeTheFifthCallBusyAtOnce) {
    const Result busy(std::unexpect, std::string(devices::BUSY_TEXT));
    Gate gate;
    std::vector<std::future<Result>> stuck;
    for (int i = 0; i < 4; ++i) {
        // Each call blocks its caller, so each needs a thread of its own. The 60 s limit keeps
        // them from timing out while the test holds the gate shut.
        stuck.push_back(std::async(std::launch::async, [&gate] {
            return commands::blocking_hal("vlmx-stuck", 60s, [opened = gate.opened] {
                opened.wait();
                return Result(0);
            });
        }));
    }
    // The fifth call is meaningful only once all four places are taken; started earlier, it could
    // get one.
    ASSERT_TRUE(eventually([] { return devices::call_counter().load() == 4; }));
    std::atomic<bool> started{false};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(commands::blocking_hal("vlmx-fifth", 8s,
                                     [&] {
                                         started = true;
                                         return Result(5);
                                     }),
              busy);
    // Finishing within 1 s, far below the 8 s limit, shows the call was refused and did not wait
    // for a place.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(started.load());
    gate.open.set_value();
    for (auto& f : stuck) EXPECT_EQ(f.get(), Result(0));
    // The results can arrive before the helpers have given their places back, so the count is
    // awaited before the last call.
    ASSERT_TRUE(eventually([] { return devices::call_counter().load() == 0; }));
    EXPECT_EQ(commands::blocking_hal("vlmx-fifth", 8s, [] { return Result(5); }), Result(5));
}

}  // namespace
