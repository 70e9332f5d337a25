// The private test server itself: other libraries' integration tests rely on
// these guarantees.
#include "audio_io/testing/pulse_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using audio_io::testing::PulseServer;
using testing::HasSubstr;
using testing::Not;

TEST(PulseServer, ServesItsOwnDevicesAndUnloadsOneModuleByIndex) {
    PulseServer server;
    // A null pointer has to end the test here, because the next line compares this value with a
    // string.
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr);
    EXPECT_EQ(server.address(), std::getenv("PULSE_SERVER"));

    // Only this module's index is kept, since it is the one unloaded below.
    const auto first = server.load_null_sink({.name = "first", .description = "First Output"});
    server.load_null_sink({.name = "second", .description = "Second Output", .rate = 44100, .channels = 1});
    // The source reads the first sink's monitor, so that sink must be loaded before it.
    server.load_remap_source({.name = "mic", .description = "Test Microphone", .master = "first.monitor"});
    server.set_default_sink("second");
    server.set_default_source("mic");

    const std::string sinks = server.pactl({"list", "sinks"});
    EXPECT_THAT(sinks, HasSubstr("Description: First Output"));
    EXPECT_THAT(sinks, HasSubstr("float32le 1ch 44100Hz"));
    EXPECT_THAT(server.pactl({"list", "short", "sources"}), HasSubstr("mic"));
    EXPECT_THAT(server.pactl({"info"}), HasSubstr("Default Sink: second"));

    server.unload_module(first);
    const std::string left = server.pactl({"list", "short", "sinks"});
    // The short listing is searched by sink name, and "second" does not contain "first", so a
    // match could only come from the unloaded sink.
    EXPECT_THAT(left, Not(HasSubstr("first")));
    EXPECT_THAT(left, HasSubstr("second"));
}

TEST(PulseServer, ReportsToolFailuresAndStopsCleanly) {
    const char* before = std::getenv("PULSE_SERVER");
    // Copied before the server exists, because a later change to the environment can invalidate
    // the pointer from getenv. Unset becomes empty, so the final comparison treats the two alike.
    const std::string previous = before != nullptr ? before : "";
    // Declared outside the block so that both outlive the server and the folder can be checked
    // after its destructor.
    std::filesystem::path folder;
    std::string address;
    {
        PulseServer server;
        folder = server.folder();
        address = server.address();
        EXPECT_THROW(server.load_module("module-does-not-exist"), std::runtime_error);
        EXPECT_THROW(server.unload_module(4000), std::runtime_error);
        server.stop();
        EXPECT_FALSE(server.running());
        // After stop() the address still names the (now missing) socket.
        EXPECT_EQ(server.address(), address);
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    const char* after = std::getenv("PULSE_SERVER");
    EXPECT_EQ(after != nullptr ? after : "", previous);
}

TEST(PulseServer, RunsBackgroundToolsAndEndsThem) {
    PulseServer server;
    // The sleep far outlasts the test, so the process can only be gone below because stop() ended
    // it.
    auto waiting = server.run_async({"sleep", "30"});
    EXPECT_TRUE(waiting.running());
    waiting.stop();
    EXPECT_FALSE(waiting.running());
    // wait() hands back the tool's exit status, which is 1 for false.
    EXPECT_EQ(server.run_async({"false"}).wait(), 1);
    // Tools see this server: pactl run in the background reaches it.
    EXPECT_EQ(server.run_async({"pactl", "info"}).wait(), 0);
}

}  // namespace
