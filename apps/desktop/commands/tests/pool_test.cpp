/*
 * Checks the blocking pool with real threads, from growth under blocked jobs through its upper
 * bound and its destruction to its use behind the dispatcher. In the first three tests jobs park
 * on a shared future that the test fulfils once, so one set_value frees every waiting job
 * together. Job counters and thread totals change on other threads, so expected changes are polled
 * with a deadline instead of being read once.
 */
#include "commands/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "fakes.hpp"

using namespace std::chrono_literals;

namespace {

// The last call after the loop gives a condition that came true during the final sleep one more
// chance.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(BlockingPool, GrowsForBlockedJobsAndShrinksBackWhenIdle) {
    // The short retire time lets the shrink back to two threads show well inside the 5 s polling
    // limit.
    commands::BlockingPool pool({.core = 2, .max = 64, .idle_retire = 100ms});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pool.submit([&running, released] {
            ++running;
            released.wait();
        }));
    }
    // Every blocked job got a thread of its own instead of waiting in line.
    EXPECT_TRUE(eventually([&] { return running.load() == 20; }));
    EXPECT_GE(pool.threads(), 20u);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));
}

TEST(BlockingPool, NeverGrowsBeyondItsMaximum) {
    commands::BlockingPool pool({.core = 1, .max = 3, .idle_retire = 10s});
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
        // With three threads, three jobs hold them and seven wait; reaching ten later shows that
        // the waiting ones were kept.
        pool.submit([&done, released] {
            released.wait();
            ++done;
        });
    }
    // Growth that must not happen cannot be polled for, so the pool simply gets time to overshoot.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.threads(), 3u);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return done.load() == 10; }));
}

TEST(BlockingPool, AStuckJobDoesNotHoldUpTheExit) {
    std::promise<void> release;
    auto released = release.get_future().share();
    const auto before = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the pool while its job is still blocked; the release comes only
        // after the time is measured.
        commands::BlockingPool pool;
        pool.submit([released] { released.wait(); });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    release.set_value();
}

TEST(BlockingPool, ConcurrentMixedCommandsAllAnswer) {
    auto app = std::make_shared<commands_testing::FakeApp>();
    auto runner = std::make_shared<commands_testing::RecordingRunner>();
    commands::ManagedState state;
    state.app = app;
    state.runner = runner;
    state.selftest = true;
    auto pool = std::make_shared<commands::BlockingPool>(
        commands::PoolLimits{.core = 2, .max = 64, .idle_retire = 100ms});
    commands::Dispatcher dispatcher(state, pool);

    const std::vector<std::pair<std::string, nlohmann::json>> mix{
        {"get_app_version", nlohmann::json::object()},
        {"open_help_link", {{"key", "nothing"}}},
        {"pick_audio_file", nlohmann::json::object()},
        {"selftest_enabled", nlohmann::json::object()},
        {"reveal_path", {{"path", ""}}},
    };
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 16; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 13; ++i) {
                // Each caller starts at another point of the list: caller 7 in round 4 takes entry
                // 11 % 5 = 1, the help link.
                const auto& [name, args] = mix[(t + i) % mix.size()];
                // The callback ignores the outcome, so refusals count as answers too.
                EXPECT_TRUE(dispatcher.dispatch(name, args, [&](commands::Answer) { ++answered; }));
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_TRUE(eventually([&] { return answered.load() == 16 * 13; }));
    EXPECT_TRUE(eventually([&] { return pool->threads() <= 2; }));
}

}  // namespace
