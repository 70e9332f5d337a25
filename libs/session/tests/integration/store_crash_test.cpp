// A process killed while it saves settings leaves the old or the new file,
// never a broken one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "../scratch_folder.hpp"
#include "session/store.hpp"

using namespace session::store;
using session::settings::Settings;

namespace {

// Two records of a few kilobytes, so that a kill often lands mid-write.
Settings record(float attenuation_db) {
    Settings s;
    // This is the only field in which two records differ, so it alone tells which one was read
    // back. The eight 200-character paths add 1600 bytes to each.
    s.attenuation_db = attenuation_db;
    for (int i = 0; i < 8; ++i) {
        session::settings::LayerSettings layer;
        layer.source = session::settings::FileSource{std::string(200, static_cast<char>('a' + i))};
        layer.volume_db = -static_cast<float>(i);
        s.layers.push_back(layer);
    }
    return s;
}

}  // namespace

TEST(SettingsFileCrash, KilledSaverLeavesTheOldOrTheNewRecord) {
    ScratchFolder dir;
    const auto path = dir / "settings.json";
    const Settings a = record(10.0f);
    const Settings b = record(20.0f);
    // A complete record exists before the first fork, so even a child killed before its first save
    // leaves something to load.
    ASSERT_TRUE(save_settings(path, a).has_value());

    // The fixed seed repeats the same delays in each run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    int kills = 0, saw_a = 0, saw_b = 0, temporaries_left = 0;
    for (int round = 0; round < 200; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child stays in this loop until killed, so it never returns into the test or runs
            // the ScratchFolder destructor. It writes b first, as i starts at 0, then alternates.
            for (unsigned i = 0;; ++i) (void)save_settings(path, i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child is reaped, no writer can change the folder while it is inspected below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ++kills;

        const auto loaded = load_settings(path);
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().message();
        // Whole records are compared, so a file that parses but mixes or lacks fields fails as
        // well.
        ASSERT_TRUE(*loaded == a || *loaded == b) << "round " << round;
        (*loaded == a ? saw_a : saw_b) += 1;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            // Leftover temporary files are allowed and only counted; removing them each round
            // keeps one file from being counted again.
            if (entry.path().filename().string().starts_with(".tmp-")) {
                ++temporaries_left;
                std::filesystem::remove(entry.path());
            }
        }
    }
    std::cout << "kills " << kills << ", old/new records read back " << saw_a << "/" << saw_b
              << ", temporary files left by a kill " << temporaries_left << "\n";
    EXPECT_EQ(kills, 200);
}
