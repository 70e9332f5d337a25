// Recording onto a disk that fills up: a tmpfs of 256 KiB mounted in a
// mount namespace of a child process of its own (skipped where the test may
// not mount, as an unprivileged user). The first take stops being written
// once the disk is full and the engine says so while the take is open; a
// take started on the full disk leaves no file behind.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>

#include "audio_engine/engine.hpp"
#include "support.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using audio_engine::engine::Engine;

constexpr int kCannotMount = 77;

float tone(std::size_t i) {
    return 0.3f *
           static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
}

// Returns what failed, or nothing; runs in the child.
const char* record_until_full(const std::filesystem::path& disk) {
    auto started = Engine::start_simulated(make_pipeline(), sim_config());
    if (!started) return "the simulated engine starts";
    Engine& engine = started->engine;
    SimDriver driver(std::move(started->capture), std::move(started->playback), tone, 4.0);

    if (!engine.start_recording({disk / "a-original.wav", disk / "a-processed.wav"}))
        return "the first take starts";
    std::optional<std::string> failure;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!(failure = engine.recording_failure()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!failure || failure->find("No space left on device") == std::string::npos)
        return "a full disk is known while the take is open";
    const auto first = engine.stop_recording();
    if (!first || !first->error || !first->original || !std::filesystem::exists(*first->original))
        return "the first take keeps what it wrote and reports the error";

    if (!engine.start_recording({disk / "b-original.wav", std::nullopt})) return "the second take starts";
    std::this_thread::sleep_for(300ms);
    const auto second = engine.stop_recording();
    if (!second || second->original || std::filesystem::exists(disk / "b-original.wav"))
        return "a take that could write nothing leaves no file";
    driver.stop();
    return nullptr;
}

TEST(EngineFullDisk, ATakeStopsAtOnceAndAnEmptyOneLeavesNoFile) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char pattern[] = "/tmp/vlmx-full-disk-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir, "tmpfs", 0, "size=256k") != 0) {
            if (dir) rmdir(dir);
            _exit(kCannotMount);
        }
        const char* broken = record_until_full(dir);
        if (broken) std::fprintf(stderr, "broken: %s\n", broken);
        umount(dir);
        rmdir(dir);
        _exit(broken ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "this user may not mount a tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
