// The device-listing child: scripted children that misbehave in every way a
// real one could, and the real child mode against a private sound server.
#include <gtest/gtest.h>

#include <audio_io/testing/pulse_server.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "../fake_device_source.hpp"
#include "controller/devices/bounded.hpp"
#include "controller/devices/child.hpp"
#include "controller/devices/guarded.hpp"
#include "controller/devices/probe.hpp"

namespace {

using namespace std::chrono_literals;
using devices::ChildDevices;
using devices_testing::FakeSource;
using devices_testing::one_input;
using Clock = std::chrono::steady_clock;

// ChildDevices lists audio devices by running another program and reading its report. The tests
// first use a scripted program that plays one kind of child per mode, then the probe program with
// the real listing code. A child that ends without a usable report gives this text and adds to the
// failure count, one killed at the limit gives BUSY_TEXT and adds nothing, and a program that
// cannot start is replaced by the in-process source at once. The call counter of that source shows
// which route answered.
const std::string NO_ANSWER = "The audio devices could not be read. Trying again\u2026";

// The device name "in-process" occurs in no child's report, so a result that carries it can only
// come from this source.
std::shared_ptr<FakeSource> fallback() {
    return std::make_shared<FakeSource>(std::deque<devices::DevicesResult>{one_input("in-process")});
}

// The mode is the child's first argument and `extra` follows it.
ChildDevices scripted(const std::string& mode, std::shared_ptr<FakeSource> in_process,
                      std::chrono::milliseconds limit = 2s, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{mode};
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildDevices(DEVICES_FAKE_CHILD, std::move(args), limit, std::move(in_process));
}

// Has to match the report the scripted child prints in its "ok" and "log-after" modes.
devices::Devices scripted_devices() {
    return devices::Devices{
        .inputs = {devices_testing::device("pulseaudio:mic", "Mic", true, 48000, 1)},
        .outputs = {devices_testing::device("pulseaudio:spk", "Speaker", true)},
    };
}

TEST(ChildDevices, TakesTheReportLineEvenWithLogLinesAroundIt) {
    for (const char* mode : {"ok", "log-after"}) {
        auto in_process = fallback();
        auto child = scripted(mode, in_process);
        EXPECT_EQ(child.list(), scripted_devices()) << mode;
        EXPECT_EQ(child.failures_in_a_row(), 0u);
        EXPECT_EQ(in_process->calls.load(), 0);
    }
}

TEST(ChildDevices, TwoLookupsWithoutAnAnswerSwitchToInProcessListing) {
    auto in_process = fallback();
    auto child = scripted("silent", in_process);
    testing::internal::CaptureStderr();
    EXPECT_EQ(child.list(), std::unexpected(NO_ANSWER));
    EXPECT_EQ(child.failures_in_a_row(), 1u);
    EXPECT_EQ(child.list(), std::unexpected(NO_ANSWER));
    EXPECT_EQ(child.failures_in_a_row(), 2u);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
              "the device lookup process ended without an answer (exit status 0), 1 in a row\n"
              "the device lookup process ended without an answer (exit status 0), 2 in a row\n");
    // After two failures in a row the third call starts no child and goes straight to the
    // in-process source, whose counter moves from 0 to 1.
    EXPECT_EQ(child.list(), one_input("in-process"));
    EXPECT_EQ(in_process->calls.load(), 1);
}

TEST(ChildDevices, RefusesGarbageRepeatedKeysAndOversizedOutput) {
    for (const char* mode : {"garbage", "duplicate", "huge"}) {
        // A new ChildDevices for each mode starts its count at 0, so each bad report must bring it
        // to exactly 1.
        auto child = scripted(mode, fallback(), 5s);
        testing::internal::CaptureStderr();
        EXPECT_EQ(child.list(), std::unexpected(NO_ANSWER)) << mode;
        // Captured only to keep the expected log lines out of the test output.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(child.failures_in_a_row(), 1u) << mode;
    }
}

TEST(ChildDevices, AnErrReportIsTheAnswerAndResetsTheCount) {
    auto child = scripted("silent", fallback());
    testing::internal::CaptureStderr();
    (void)child.list();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(child.failures_in_a_row(), 1u);
    auto err = ChildDevices(DEVICES_FAKE_CHILD, {"err"}, 2s, fallback());
    EXPECT_EQ(err.list(), std::unexpected(std::string("no sound server")));
    EXPECT_EQ(err.failures_in_a_row(), 0u);
}

TEST(ChildDevices, AHungChildIsKilledAtTheLimitAndCountsNothing) {
    auto child = scripted("hang", fallback(), 1s);
    const auto start = Clock::now();
    EXPECT_EQ(child.list(), std::unexpected(std::string(devices::BUSY_TEXT)));
    const auto took = Clock::now() - start;
    // The two bounds show that the child had its full second and that the kill came soon after,
    // not when the child chose to end.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(child.failures_in_a_row(), 0u);
}

TEST(ChildDevices, AGrandchildHoldingTheOutputDoesNotHoldTheCaller) {
    auto child = scripted("grandchild", fallback(), 2s);
    const auto start = Clock::now();
    testing::internal::CaptureStderr();
    (void)child.list();
    testing::internal::GetCapturedStderr();
    // The child itself ends at once; the reader gets at most one more second.
    EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(ChildDevices, AProgramThatCannotStartListsInProcess) {
    auto in_process = fallback();
    // The path does not exist, so no child ever runs. That is not counted as a failed lookup, and
    // the caller gets the in-process list from the first call.
    ChildDevices child("/nonexistent/vellumix", {"--vlmx-list-devices"}, 1s, in_process);
    testing::internal::CaptureStderr();
    EXPECT_EQ(child.list(), one_input("in-process"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not start the device lookup process (No such file or directory); looking in-process\n");
    EXPECT_EQ(child.failures_in_a_row(), 0u);
}

// The pipes this process holds now, as "pipe:[inode]" texts.
std::set<std::string> own_pipes() {
    std::set<std::string> pipes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The error_code form does not throw. A descriptor can be closed between the directory
        // listing and this read, and such an entry is skipped.
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // The link text holds the pipe's inode, so the same pipe has the same text in parent and
        // child and the two sets can be compared.
        if (!error && target.starts_with("pipe:")) pipes.insert(target);
    }
    return pipes;
}

TEST(ChildDevices, ConcurrentChildrenNeverInheritEachOthersPipes) {
    // Pipes the test process inherited may reach every child; any other pipe
    // a child holds came from a sibling lookup.
    const std::set<std::string> inherited = own_pipes();
    // In "fds" mode the child sends the pipes it holds as an error report, so a lookup without a
    // value is the expected result here.
    auto child = std::make_shared<ChildDevices>(scripted("fds", fallback(), 5s));
    std::vector<std::future<devices::DevicesResult>> calls;
    // std::launch::async gives every call its own thread, so the children start close together,
    // when a leaked descriptor could pass from one to another.
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [child] { return child->list(); }));
    for (auto& call : calls) {
        const auto answer = call.get();
        ASSERT_FALSE(answer);
        ASSERT_TRUE(answer.error().starts_with("pipes:")) << answer.error();
        // Skips the six characters of "pipes:", and the loop then reads the names separated by
        // spaces.
        std::istringstream pipes(answer.error().substr(6));
        for (std::string pipe; pipes >> pipe;) EXPECT_TRUE(inherited.contains(pipe)) << pipe;
    }
}

TEST(ChildDevices, FiveCallersOfAHungLookupAreAnsweredWithinTheLimitByOneChild) {
    // The process id keeps test runs at the same time from counting each other's markers.
    const auto markers =
        std::filesystem::temp_directory_path() / ("vlmx-child-" + std::to_string(::getpid()));
    std::filesystem::create_directories(markers);
    auto child = std::make_shared<ChildDevices>(scripted("hang", fallback(), 5s, {markers.string()}));
    // The guard's 7 s is longer than the child's 5 s, so the kill and its BUSY_TEXT normally
    // arrive before the guard gives up.
    devices::GuardedDevices guarded(child, 7s);
    std::vector<std::future<std::pair<devices::DevicesResult, Clock::duration>>> calls;
    for (int i = 0; i < 5; ++i) {
        // Capturing `guarded` by reference is sound because the futures are declared after it:
        // they are destroyed first, and a future from std::async waits for its thread.
        calls.push_back(std::async(std::launch::async, [&guarded] {
            const auto start = Clock::now();
            auto result = guarded.list();
            return std::pair{std::move(result), Clock::now() - start};
        }));
    }
    for (auto& call : calls) {
        const auto [result, took] = call.get();
        EXPECT_EQ(result, std::unexpected(std::string(devices::BUSY_TEXT)));
        EXPECT_LE(took, 7s + 200ms);
    }
    // The folder path went to the child as an extra argument, and each child that starts leaves an
    // entry there. One entry for five callers means they shared a single lookup.
    const auto started = std::distance(std::filesystem::directory_iterator(markers), {});
    EXPECT_EQ(started, 1);
    std::filesystem::remove_all(markers);
}

TEST(ProbeChild, ListsTheServersDevicesInAReportTheParentReads) {
    audio_io::testing::PulseServer server;
    server.load_null_sink({.name = "vellumix", .description = "Vellumix Output"});
    server.load_remap_source(
        {.name = "vellumix_mic", .description = "Vellumix Microphone", .master = "vellumix.monitor"});
    auto in_process = fallback();
    ChildDevices child(DEVICES_PROBE_CHILD, {std::string(devices::LIST_DEVICES_FLAG)}, 5s, in_process);
    const auto listed = child.list();
    ASSERT_TRUE(listed) << listed.error();
    // Zero calls prove that the list came from the child and not from the fallback.
    EXPECT_EQ(in_process->calls.load(), 0);
    ASSERT_FALSE(listed->outputs.empty());
    // The id is "pulseaudio:" plus the server's own name for the sink, while the shown name is its
    // description.
    EXPECT_EQ(listed->outputs[0].id, "pulseaudio:vellumix");
    EXPECT_EQ(listed->outputs[0].name, "Vellumix Output");
    ASSERT_FALSE(listed->inputs.empty());
    EXPECT_EQ(listed->inputs[0].id, "pulseaudio:vellumix_mic");
    EXPECT_EQ(listed->inputs[0].sample_rate, 48000u);
}

TEST(ProbeChild, AStuckListingEndsOnItsOwnWatchdog) {
    // The parent would wait far longer: the child's own watchdog ends it.
    auto in_process = fallback();
    ChildDevices child(DEVICES_PROBE_CHILD, {"hang"}, 20s, in_process);
    testing::internal::CaptureStderr();
    const auto started = Clock::now();
    // A kill by the parent would give BUSY_TEXT. This text means that the child ended by itself,
    // and the exit status below confirms it.
    EXPECT_EQ(child.list(), std::unexpected(NO_ANSWER));
    const auto took = Clock::now() - started;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("(exit status 3)"), std::string::npos) << said;
    // Half of the parent's 20 s limit, so a slow machine has room but a watchdog that never fires
    // still fails.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(in_process->calls.load(), 0);
}

TEST(ProbeChild, WithAnyOtherFirstArgumentTheNormalStartContinues) {
    // No argument, the flag with a value attached, and the flag in second place: only an exact
    // first argument may select the listing.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--vlmx-list-devices=1"}, {"x", "--vlmx-list-devices"}}) {
        auto in_process = fallback();
        ChildDevices child(DEVICES_PROBE_CHILD, args, 5s, in_process);
        testing::internal::CaptureStderr();
        EXPECT_EQ(child.list(), std::unexpected(NO_ANSWER));
        // Status 42 shows that the program went on past the probe; a child that ran the listing
        // would have sent a report instead.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("(exit status 42)"), std::string::npos);
    }
}

}  // namespace
