// The program in a real window: under Xvfb with a private D-Bus session,
// each case runs the program (or the same program with the tests' own page)
// from a small script and judges its output, exit status and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_fixture.hpp"

namespace {

using display_test::Display;
using display_test::Outcome;
namespace fs = std::filesystem;

TEST_F(Display, TheTestPageChecksTheBridgePolicyAndNavigationInTheWindow) {
    const Outcome run = with_display(simulated_env() + "VLMX_SELFTEST=1 " TEST_PAGE_PROGRAM);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["ok"], true) << run.out;
    EXPECT_EQ(report["error"], nullptr);
    const std::vector<std::string> steps = report["steps"];
    ASSERT_EQ(steps.size(), 8u) << run.out;
    EXPECT_EQ(steps[0], "version");
    EXPECT_EQ(steps[1], "eval refused");
    EXPECT_TRUE(steps[6].starts_with("window size: 1100x760")) << steps[6];
    EXPECT_EQ(steps[7], "stays on its origin");
    // The settings folder as the custom folder was given: settings 0600.
    struct stat info {};
    ASSERT_EQ(::stat((folder / "cfg" / "settings.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Display, APageThatNeverReportsEndsWithTheWatchdog) {
    const Outcome run =
        with_display(simulated_env() + "VLMX_SELFTEST=1 VLMX_SELFTEST_WATCHDOG_SECS=2 " SILENT_PAGE_PROGRAM);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("self-test watchdog: no report within 2 s (blank page or blocked IPC?)\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
}

TEST_F(Display, StartedAtLoginWithStartHiddenShowsNoWindow) {
    // startHidden is on by default; a start by hand shows the window (its
    // title carries the state once the simulated devices run).
    const std::string look =
        "sleep 4; xdotool search --onlyvisible --name '^Vellumix( — |$)' | wc -l; kill $pid; wait $pid\n";
    const Outcome hidden = with_display(simulated_env() + VELLUMIX_PROGRAM " --autostart & pid=$!\n" + look);
    const Outcome shown = with_display(simulated_env() + VELLUMIX_PROGRAM " & pid=$!\n" + look);
    EXPECT_EQ(hidden.out, "0\n") << hidden.err;
    EXPECT_EQ(shown.out, "1\n") << shown.err;
    // Quitting on a signal runs the usual shutdown: exit status 0.
    EXPECT_EQ(shown.status, 0) << shown.err;
}

TEST_F(Display, ADefaultRunMakesThePrivateConfigurationFolder) {
    // A web-view folder from an earlier version, open to everyone.
    const fs::path old_data = folder / ".local" / "share" / "vellumix";
    fs::create_directories(old_data);
    ::chmod(old_data.c_str(), 0755);
    std::ofstream(old_data / "hsts-storage.sqlite") << "x";
    ::chmod((old_data / "hsts-storage.sqlite").c_str(), 0644);
    const Outcome run =
        with_display("export HOME=" + folder.string() +
                     "\nunset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME VLMX_CONFIG_DIR\n" +
                     VELLUMIX_PROGRAM " --autostart & pid=$!\nsleep 4; kill $pid; wait $pid\n");
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat info {};
    const fs::path config = folder / ".config" / "Vellumix";
    ASSERT_EQ(::stat(config.c_str(), &info), 0) << run.err;
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((config / "app-prefs.json").c_str(), &info), 0) << run.err;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The first run turned the login item on.
    EXPECT_TRUE(fs::exists(folder / ".config" / "autostart" / "com.vellumix.app.desktop"));
    // The web view's own folders and everything in them are private too.
    for (const fs::path& web : {folder / ".cache" / "vellumix", old_data}) {
        ASSERT_EQ(::stat(web.c_str(), &info), 0) << web << run.err;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << web;
        for (const auto& entry : fs::recursive_directory_iterator(web)) {
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            const mode_t want = S_ISDIR(info.st_mode) ? 0700u : 0600u;
            if (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) {
                EXPECT_EQ(info.st_mode & 0777, want) << entry.path();
            }
        }
    }
}

TEST_F(Display, WithoutADisplayTheProgramSaysSoInOneLine) {
    const Outcome run = with_display(VELLUMIX_PROGRAM, false);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("no display"), std::string::npos) << run.err;
}

TEST_F(Display, TheDeviceListingChildNeedsNoDisplay) {
    const Outcome run = with_display(VELLUMIX_PROGRAM " --vlmx-list-devices", false);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    const auto line = nlohmann::json::parse(run.out);
    EXPECT_TRUE(line.contains("Ok") || line.contains("Err")) << run.out;
    // As a later argument it is no child mode: the program wants a display.
    EXPECT_NE(with_display(VELLUMIX_PROGRAM " --autostart --vlmx-list-devices", false).status, 0);
}

}  // namespace
