/*
 * Checks how Zoom is detected and launched from desktop entries, without touching the real system.
 * Each fixture builds its entry folders under a temporary root, and a scripted runner records the
 * command instead of running it, so the tests can compare the exact arguments. The last test
 * covers how the folder lists are derived from the environment.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "services_testing/temp_folder.hpp"
#include "setup_audio/setupapps.hpp"

namespace {

// Answers every command the same way. A call is recorded before `missing` is looked at, so a
// launch that fails to start is still in `calls`, which is mutable because run() is const.
class ScriptedRunner final : public virtual_mic::runner::CommandRunner {
public:
    std::expected<virtual_mic::runner::CommandOutput, std::error_code> run(
        std::string_view program, const std::vector<std::string>& args) const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> call{std::string(program)};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(call);
        if (missing) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return answer;
    }
    virtual_mic::runner::CommandOutput answer{"", "", 0};
    bool missing = false;
    mutable std::vector<std::vector<std::string>> calls;

private:
    mutable std::mutex mutex_;
};

struct Fixture {
    // Must stay declared before `folders`, whose initializer builds its paths from it.
    shell_testing::TempFolder root;
    setupapps::EntryFolders folders{{root / "home/applications", root / "usr/applications"},
                                    {root / "flatpak/applications"}};
    // The content is the same for every id, so only the file name and folder tell entries apart.
    void entry(const std::filesystem::path& folder, const std::string& id) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (id + ".desktop")) << "[Desktop Entry]\nName=Zoom\n";
    }
};

}  // namespace

TEST(SetupApps, ZoomIsFoundByItsDesktopEntryAndOpenedByItsId) {
    struct Case {
        const char* name;
        const char* folder;
        const char* id;
        std::vector<std::string> call;
    };
    // An entry in either data folder is launched through gtk-launch with its own id, while one
    // found only in the flatpak exports is started by flatpak itself, detached through setsid.
    for (const Case& c :
         {Case{"vendor_package", "usr/applications", "Zoom", {"gtk-launch", "Zoom"}},
          Case{"user_entry", "home/applications", "us.zoom.Zoom", {"gtk-launch", "us.zoom.Zoom"}},
          Case{"flatpak_export_only",
               "flatpak/applications",
               "us.zoom.Zoom",
               {"setsid", "-f", "flatpak", "run", "us.zoom.Zoom"}}}) {
        Fixture f;
        f.entry(f.root / c.folder, c.id);
        EXPECT_TRUE(setupapps::detect(false, true, f.folders)) << c.name;
        EXPECT_FALSE(setupapps::detect(false, false, f.folders)) << c.name;
        EXPECT_FALSE(setupapps::detect(true, true, f.folders)) << c.name;
        ScriptedRunner runner;
        EXPECT_TRUE(setupapps::open_zoom(false, true, runner, f.folders)) << c.name;
        ASSERT_EQ(runner.calls.size(), 1u) << c.name;
        EXPECT_EQ(runner.calls[0], c.call) << c.name;
    }
}

TEST(SetupApps, WithoutAnEntryNothingIsFoundOrRun) {
    Fixture f;
    // Neither an id that merely begins with "zoom" nor the Name=Zoom inside the file is enough for
    // a match.
    f.entry(f.root / "usr/applications", "zoomit");
    EXPECT_FALSE(setupapps::detect(false, true, f.folders));
    ScriptedRunner runner;
    EXPECT_EQ(setupapps::open_zoom(false, true, runner, f.folders),
              std::unexpected(std::string("Zoom is not installed on this computer.")));
    EXPECT_EQ(setupapps::open_zoom(true, true, runner, f.folders),
              std::unexpected(std::string("Zoom is not opened while the devices are simulated.")));
    // Covers both refusals above: neither got as far as running a command.
    EXPECT_TRUE(runner.calls.empty());
}

TEST(SetupApps, AFailedLaunchCarriesItsTrimmedErrorLine) {
    Fixture f;
    f.entry(f.root / "usr/applications", "Zoom");
    ScriptedRunner runner;
    // The spaces in front and the newline behind must be gone from the message.
    runner.answer = {"", "  gtk-launch: no such application Zoom\n", 1};
    EXPECT_EQ(setupapps::open_zoom(false, true, runner, f.folders),
              std::unexpected(std::string("Could not open Zoom: gtk-launch: no such application Zoom")));
    // Now the command can't be started at all, so the text comes from the error code and not from
    // the scripted output.
    runner.missing = true;
    EXPECT_EQ(setupapps::open_zoom(false, true, runner, f.folders),
              std::unexpected(std::string("Could not open Zoom: No such file or directory")));
}

TEST(SetupApps, TheFoldersFollowTheXdgVariables) {
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    ::setenv("XDG_DATA_DIRS", "/a:relative:/b/", 1);
    // Read while both variables are set; they are removed right after so that later tests in this
    // process don't see them.
    const auto folders = setupapps::entry_folders();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
    // The relative entry is dropped and the home folder comes first. Paths compare by their parts,
    // so the doubled slash makes no difference.
    EXPECT_EQ(folders.data, (std::vector<std::filesystem::path>{"/data/home/applications", "/a/applications",
                                                                "/b//applications"}));
    EXPECT_EQ(folders.flatpak.front(),
              std::filesystem::path("/data/home/flatpak/exports/share/applications"));
}
