// The built-in microphone check and the source-readers query against a
// private sound server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "audio_io/testing/pulse_server.hpp"
#include "servers.hpp"
#include "virtual_mic/rawmic.hpp"

namespace {

using audio_io::testing::PulseServer;
using virtual_mic::rawmic::RawMicCheck;
using virtual_mic::rawmic::platform::builtin_running_somewhere;
using virtual_mic::rawmic::platform::query_sources;

// Waits (up to 10 s) until `done` holds; the server reports changes promptly.
bool eventually(const std::function<bool()>& done) {
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        // The limit is looked at only after a failed check, so a condition that already holds
        // succeeds without any sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Joins the two lists of the snapshot: readers name their source by index, not by name. A corked
// reader is paused and does not count, and a failed query gives false.
bool has_reader(const std::string& source_name) {
    const auto snapshot = query_sources();
    if (!snapshot) return false;
    for (const auto& source : snapshot->sources) {
        if (source.name != source_name) continue;
        for (const auto& reader : snapshot->readers) {
            if (reader.source == source.index && !reader.corked) return true;
        }
    }
    return false;
}

class RawMic : public virtual_mic_test::OnEachServer {};
VLMX_ON_EACH_SERVER(RawMic);

}  // namespace

TEST_P(RawMic, FollowsARecorderOfTheBuiltInMicrophone) {
    PulseServer server(options());
    server.load_null_sink({.name = "room", .description = "Room"});
    // An ordinary source first: the check must pick the internal one.
    server.load_remap_source({.name = "usb_mic", .description = "USB Mic", .master = "room.monitor"});
    // Loaded as a raw module because it needs the form factor property, which is what sets it
    // apart from usb_mic.
    server.load_module("module-remap-source", {"source_name=builtin_mic", "master=room.monitor",
                                               "source_properties=device.form_factor=internal"});
    // The source exists but nobody reads it, which has to give NotRunning and not Unknown.
    EXPECT_EQ(builtin_running_somewhere(), RawMicCheck::NotRunning);

    {
        // The handles live in this inner block so that both recorders are gone before the last
        // check of the test.
        auto other = server.run_async({"parec", "-d", "usb_mic", "/dev/null"});
        // Without this wait the next check could pass merely because the recorder had not
        // connected yet.
        ASSERT_TRUE(eventually([] { return has_reader("usb_mic"); }));
        EXPECT_EQ(builtin_running_somewhere(), RawMicCheck::NotRunning);
        auto call = server.run_async({"parec", "-d", "builtin_mic", "/dev/null"});
        EXPECT_TRUE(eventually([] { return builtin_running_somewhere() == RawMicCheck::Running; }));
    }
    // Polls because the server may need a moment to notice that the recorder has left.
    EXPECT_TRUE(eventually([] { return builtin_running_somewhere() == RawMicCheck::NotRunning; }));
}

TEST_P(RawMic, UnknownWithoutABuiltInMicrophoneOrAServer) {
    PulseServer server(options());
    server.load_null_sink({.name = "room", .description = "Room"});
    server.load_remap_source({.name = "usb_mic", .description = "USB Mic", .master = "room.monitor"});
    // There is a source, but none is marked as internal, so the answer is Unknown; NotRunning
    // would claim knowledge of a microphone that was not found.
    EXPECT_EQ(builtin_running_somewhere(), RawMicCheck::Unknown);
    const auto snapshot = query_sources();
    ASSERT_TRUE(snapshot.has_value());
    bool monitor_seen = false;
    for (const auto& source : snapshot->sources) {
        // Stays false when the monitor is not listed at all, so the check below covers both its
        // presence and its flag.
        if (source.name == "room.monitor") monitor_seen = source.is_monitor;
    }
    EXPECT_TRUE(monitor_seen);

    server.stop();
    // stop() restores the previous PULSE_SERVER; aim at the dead socket instead.
    const char* previous = std::getenv("PULSE_SERVER");
    // Copies the value before setenv runs, since the pointer from getenv may no longer be valid
    // afterwards.
    const std::string kept = previous ? previous : "";
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    // A server that cannot be reached gives no snapshot, which differs from a snapshot without
    // sources.
    EXPECT_EQ(query_sources(), std::nullopt);
    EXPECT_EQ(builtin_running_somewhere(), RawMicCheck::Unknown);
    // An unset variable and an empty one are different states, so each is restored in its own way
    // for the tests that follow.
    if (previous) {
        setenv("PULSE_SERVER", kept.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

TEST_P(RawMic, SeesAProgramReadingTheVirtualMicrophone) {
    PulseServer server(options());
    server.run({std::string(VLMX_SOURCE_DIR) + "/platform/linux/setup-virtual-mic.sh"});
    // Shows that the setup itself leaves no reader on the microphone, so the one seen later must
    // be the recorder.
    EXPECT_FALSE(has_reader("vellumix_mic"));
    {
        auto recorder = server.run_async({"parec", "-d", "vellumix_mic", "/dev/null"});
        EXPECT_TRUE(eventually([] { return has_reader("vellumix_mic"); }));
    }
    EXPECT_TRUE(eventually([] { return !has_reader("vellumix_mic"); }));
}
