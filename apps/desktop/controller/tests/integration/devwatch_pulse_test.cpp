// Device-list changes from a private PulseAudio server, across a restart of
// the server.
#include "controller/devices/devwatch_pulse.hpp"

#include <gtest/gtest.h>

#include <audio_io/testing/pulse_server.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "controller/devices/source.hpp"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A server reachable at a fixed socket as well, so that a restarted server
// has the same address.
audio_io::testing::PulseServerOptions at(const std::filesystem::path& socket) {
    return {.extra_script_lines = {"load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                   socket.string()}};
}

TEST(PulseListener, ANullSinkComingAndGoingFiresWithinASecondAcrossAServerRestart) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("vlmx-devwatch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto socket = folder / "native";
    auto server = std::make_unique<audio_io::testing::PulseServer>(at(socket));

    std::atomic<int> fired{0};
    auto listener = devwatch::PulseListener::start([&] { ++fired; }, "unix:" + socket.string());
    ASSERT_TRUE(listener) << listener.error();

    const auto sink = server->load_null_sink({.name = "extra", .description = "Extra"});
    EXPECT_TRUE(eventually([&] { return fired.load() > 0; }, 1s));
    fired = 0;
    server->unload_module(sink);
    EXPECT_TRUE(eventually([&] { return fired.load() > 0; }, 1s));

    server->stop();
    server.reset();
    server = std::make_unique<audio_io::testing::PulseServer>(at(socket));
    EXPECT_TRUE(eventually([&] { return (*listener)->connections() == 2; }, 5s));
    fired = 0;
    server->load_null_sink({.name = "after", .description = "After"});
    EXPECT_TRUE(eventually([&] { return fired.load() > 0; }, 1s));

    listener->reset();
    server.reset();
    std::filesystem::remove_all(folder);
}

TEST(PulseListener, FailsWhenNoServerAnswers) {
    const auto started = devwatch::PulseListener::start([] {}, "unix:/nonexistent/native", 2s);
    EXPECT_FALSE(started);
}

TEST(RealDevices, WatchThroughTheProcessRegistryFiresOnAChange) {
    audio_io::testing::PulseServer server;
    devices::RealDevices real;
    // The process registry keeps its callbacks for the rest of the run, so the
    // count outlives this test instead of pointing into its stack.
    auto fired = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(real.watch([fired] { ++*fired; }));
    // A second callback installs nothing new and answers the same.
    EXPECT_TRUE(real.watch([] {}));
    server.load_null_sink({.name = "plugged", .description = "Plugged"});
    EXPECT_TRUE(eventually([&] { return fired->load() > 0; }, 1s));
    const auto listed = real.list();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_FALSE(listed->outputs.empty());
    EXPECT_EQ(listed->outputs[0].name, "Plugged");
}

// The process watch outlives its first sound server: a program that meets
// a second server (a new session, a test after a test) hears its devices.
TEST(RealDevices, TheProcessWatchFollowsTheNextServer) {
    devices::RealDevices real;
    auto fired = std::make_shared<std::atomic<int>>(0);
    {
        audio_io::testing::PulseServer first;
        ASSERT_TRUE(real.watch([fired] { ++*fired; }));
        first.load_null_sink({.name = "first", .description = "First"});
        EXPECT_TRUE(eventually([&] { return fired->load() > 0; }, 1s));
    }
    audio_io::testing::PulseServer second;
    // The watch reconnects within its retry delay and reports the new server.
    EXPECT_TRUE(eventually([&] { return fired->load() > 1; }, 3s));
    std::this_thread::sleep_for(200ms);
    fired->store(0);
    second.load_null_sink({.name = "second", .description = "Second"});
    EXPECT_TRUE(eventually([&] { return fired->load() > 0; }, 1s))
        << "the watch stayed with the first server";
}

}  // namespace
