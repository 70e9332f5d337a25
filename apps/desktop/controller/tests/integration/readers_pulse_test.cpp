// Call detection against a private PulseAudio server carrying the virtual
// pair that the setup script makes.
#include "controller/governor/readers_pulse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "readers_pair_server.hpp"
#include "readers_test_stream.hpp"

namespace {

using namespace std::chrono_literals;
using readers::ReaderPoll;

// Drives a PulseReaders object against a private server while recorders come and go and the server
// itself restarts, and checks both what poll answers and that the watch callback is called. Server
// changes reach the object with a delay, so the tests retry their conditions through eventually,
// which tests at least once and then every 5 ms until the limit. The callback only counts pings,
// in atomics because it may run on another thread than the test's.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ReadersOnEachServer : public testing::TestWithParam<bool> {};

TEST_P(ReadersOnEachServer, FollowRecordersOfTheVirtualMicrophoneButNotLevelMetersNorOurOwnStreams) {
    if (GetParam() && !audio_io::testing::PulseServer::pipewire_available()) GTEST_SKIP() << "no PipeWire";
    readers_test::VirtualPairServer server(GetParam());
    readers::PulseReaders source({.server = server.address()});
    std::atomic<int> pings{0};
    source.watch(std::make_shared<const readers::WatchCallback>([&] { ++pings; }));
    EXPECT_TRUE(source.can_detect());
    EXPECT_EQ(source.poll(), ReaderPoll::Unknown) << "no virtual microphone yet";

    server.make_pair();
    EXPECT_TRUE(eventually([&] { return pings.load() > 0 && source.poll() == ReaderPoll::Idle; }, 1s));

    {
        readers_test::TestStream meter("vellumix_mic");
        // Both streams stay open to the end of the block, so the recorder's start and end below
        // are told apart while a meter and an own capture are still connected.
        readers_test::TestStream own("vellumix_mic", readers_test::StreamKind::OwnCapture);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(source.poll(), ReaderPoll::Idle) << "neither a level meter nor our own capture is a reader";

        // Cleared so that only a ping from here on can satisfy the wait; poll alone would not show
        // that the watcher was told.
        pings = 0;
        auto recorder = server.record();
        EXPECT_TRUE(eventually([&] { return pings.load() > 0 && source.poll() == ReaderPoll::Reading; }, 1s));
        // A later watch replaces the callback: pings go to the newest only.
        std::atomic<int> newer{0};
        source.watch(std::make_shared<const readers::WatchCallback>([&] { ++newer; }));
        // Cleared after the new callback is in place, so a zero at the end shows that the
        // recorder's end did not reach the old one.
        pings = 0;
        recorder.stop();
        EXPECT_TRUE(eventually([&] { return newer.load() > 0 && source.poll() == ReaderPoll::Idle; }, 1s));
        EXPECT_EQ(pings.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(PulseReaders, ReadersOnEachServer, testing::Bool(),
                         [](const auto& info) { return info.param ? "PipeWire" : "PulseAudio"; });

TEST(PulseReaders, AnswersUnknownWhileTheServerIsGoneAndFindsThePairAgainAfterARestart) {
    readers_test::VirtualPairServer server;
    server.make_pair();
    // The address is a fixed socket path here, so an object built before the restart can find the
    // new server at the same place.
    readers::PulseReaders source({.server = server.address(), .reconnect_delay = 200ms});
    std::atomic<int> pings{0};
    source.watch(std::make_shared<const readers::WatchCallback>([&] { ++pings; }));
    EXPECT_EQ(source.poll(), ReaderPoll::Idle);

    pings = 0;
    server.stop();
    EXPECT_TRUE(eventually([&] { return pings.load() > 0 && source.poll() == ReaderPoll::Unknown; }, 1s));

    server.start();
    server.make_pair();
    EXPECT_TRUE(eventually([&] { return source.poll() == ReaderPoll::Idle; }, 3s));
    // One connection before the stop and one after the restart make two.
    EXPECT_GE(source.connections(), 2u);
    auto recorder = server.record();
    EXPECT_TRUE(eventually([&] { return source.poll() == ReaderPoll::Reading; }, 1s));
}

TEST(PulseReaders, AnswersUnknownAtOnceWithoutAServerAndSaysSoOnce) {
    // Capturing begins before the object exists and ends after the inner block has destroyed it,
    // so the text covers its whole life.
    testing::internal::CaptureStderr();
    {
        // With a delay of 20 ms, the 300 ms sleep below leaves time for up to about 15 retries.
        readers::PulseReaders source({.server = "unix:/nonexistent/native", .reconnect_delay = 20ms});
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(source.poll(), ReaderPoll::Unknown);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        std::this_thread::sleep_for(300ms);  // many retries
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "call detection could not watch the sound server (";
    const auto first = said.find(line);
    ASSERT_NE(first, std::string::npos) << said;
    // Searching from one past the first hit finds a second copy of the message, if there is one.
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "told at every retry:\n" << said;
}

}  // namespace
