/*
 * Checks how the run's switches are read and how the settings and recordings folders are chosen.
 * The folder rules take an Inputs value, so the tests need not alter the process environment.
 */
#include "services/run_env.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RunEnv, SwitchesAreOnOnlyForExactlyOne) {
    EXPECT_TRUE(run_env::switch_on("1"));
    for (const char* off : {"", "0", "01", "true", "yes", "1 ", " 1"})
        EXPECT_FALSE(run_env::switch_on(off)) << off;
    EXPECT_FALSE(run_env::switch_on(nullptr));
}

TEST(RunEnv, TheSimulatedBuiltInMicrophoneIsBusyOnlyForExactlyBusy) {
    EXPECT_TRUE(run_env::simulated_raw_mic_busy("busy"));
    for (const char* free : {"Busy", "", "busy "})
        EXPECT_FALSE(run_env::simulated_raw_mic_busy(free)) << free;
    EXPECT_FALSE(run_env::simulated_raw_mic_busy(nullptr));
}

TEST(RunEnv, FoldersFollowTheOverridesThenXdg) {
    run_env::Inputs in;
    in.home = "/home/u";
    in.temp_dir = "/tmp";
    EXPECT_EQ(*run_env::config_dir(in), "/home/u/.config/Vellumix");
    EXPECT_EQ(run_env::recordings_dir(in), "/home/u/Music/Vellumix/Recordings");
    // The fields add up on one Inputs, so each step shows the new ones beating those set before.
    // The last two are used as they stand, even when relative, with no product folder added.
    in.xdg_config_home = "/xdg";
    in.music_dir = "/media/Tunes";
    EXPECT_EQ(*run_env::config_dir(in), "/xdg/Vellumix");
    EXPECT_EQ(run_env::recordings_dir(in), "/media/Tunes/Vellumix/Recordings");
    in.config_dir = "relative/cfg";
    in.recordings_dir = "/rec";
    EXPECT_EQ(*run_env::config_dir(in), "relative/cfg");
    EXPECT_EQ(run_env::recordings_dir(in), "/rec");
}

TEST(RunEnv, WithoutAHomeFolderRecordingsGoToTheTemporaryFolder) {
    run_env::Inputs in;
    in.temp_dir = "/var/tmp";
    // Only recordings fall back to the temporary folder; the settings folder has no answer here.
    EXPECT_FALSE(run_env::config_dir(in));
    EXPECT_EQ(run_env::recordings_dir(in), "/var/tmp/Vellumix/Recordings");
}

}  // namespace
