/*
 * Exercises the commands that deal with files and outside programs: showing a file in the file
 * manager, turning file URLs into paths, picking an audio file and opening the sound settings.
 * Program runs go to a runner that records them, so the tests compare argument lists and nothing
 * is started. Making that runner fail one named program leads the code into its fallback or its
 * error text. Temporary folders supply real files, since showing a file depends on whether it
 * exists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "commands/dispatcher.hpp"
#include "commands/file_url.hpp"
#include "commands/help_links.hpp"
#include "commands/reveal.hpp"
#include "fakes.hpp"

using commands_testing::RecordingRunner;
using commands_testing::TempDir;

namespace {

// Runs the test body with the working folder set to `dir`.
class InFolder {
public:
    // The former folder is saved before the change and restored by the destructor. The working
    // folder belongs to the whole process, so other threads see the change as well.
    explicit InFolder(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

void touch(const std::filesystem::path& path, std::string_view text = "") { std::ofstream(path) << text; }

TEST(RevealPath, BlankOrMissingPathsAreNotFoundAndRunNothing) {
    TempDir dir;
    touch(dir.path() / "take.wav");
    RecordingRunner runner;
    // Names an existing file but with spaces around it. Expecting "not found" shows that paths are
    // taken literally and not trimmed.
    const std::string spaced = "  " + (dir.path() / "take.wav").string() + " ";
    // Includes a tab with a no-break space as a blank path. The explicit length 6 keeps the NUL
    // inside the last string; cut at that NUL it would be /tmp, a folder that normally exists.
    for (const std::string& path :
         {std::string(""), std::string("   "), std::string("\t\u00a0"), (dir.path() / "missing.wav").string(),
          std::string("-rf"), spaced, std::string("/tmp\0x", 6)}) {
        EXPECT_EQ(commands::reveal::reveal_path(runner, path),
                  std::unexpected("The file was not found: " + path));
    }
    EXPECT_TRUE(runner.calls.empty());
}

TEST(RevealPath, AsksTheFileManagerToShowTheAbsoluteItem) {
    TempDir dir;
    // A leading dash could be taken for an option, and the quotes could end a quoted argument
    // early.
    touch(dir.path() / "-x 'q'.wav");
    RecordingRunner runner;
    // Declared after `dir`, so it is destroyed first and the process leaves the folder before that
    // is deleted.
    const InFolder here(dir.path());
    ASSERT_TRUE(commands::reveal::reveal_path(runner, "./-x 'q'.wav"));
    ASSERT_EQ(runner.calls.size(), 1u);
    const auto& call = runner.calls[0];
    EXPECT_EQ(call.front(), "gdbus");
    // The URI sits between single quotes inside a list. A quote in the file name is encoded as
    // %27, so it cannot close that text.
    EXPECT_EQ(call[call.size() - 2],
              "['" + commands::reveal::file_uri((dir.path() / "-x 'q'.wav").string()) + "']");
    EXPECT_EQ(call.back(), "");
    // Slashes stay, while a space, a quote and both UTF-8 bytes of é (C3 A9) are percent-encoded.
    EXPECT_EQ(commands::reveal::file_uri("/a b/'q'/é"), "file:///a%20b/%27q%27/%C3%A9");
}

// Once gdbus fails, the parent folder goes to xdg-open. Passing the .desktop file itself could
// start the program it describes instead of showing it.
TEST(RevealPath, WithoutAFileManagerOpensTheFolderAndNeverTheItem) {
    TempDir dir;
    const auto launcher = dir.path() / "evil.desktop";
    touch(launcher, "[Desktop Entry]\nExec=touch /tmp/owned\n");
    RecordingRunner runner;
    runner.fail_program = "gdbus";
    ASSERT_TRUE(commands::reveal::reveal_path(runner, launcher.string()));
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"xdg-open", dir.path().string()}));
    // Looks for the plain path as a whole argument. The gdbus call holds the file in URI form
    // inside a longer text, so it does not match.
    for (const auto& call : runner.calls)
        for (const auto& arg : call) EXPECT_NE(arg, launcher.string());

    runner.fail_program = "xdg-open";
    runner.calls.clear();
    EXPECT_TRUE(commands::reveal::reveal_path(runner, launcher.string()));  // gdbus answers this time
    // Returns an error_code, meaning that a program could not be started at all, unlike the exit
    // status 1 of the recording runner. The final error names xdg-open, the last one tried.
    struct BothFail final : virtual_mic::runner::CommandRunner {
        std::expected<virtual_mic::runner::CommandOutput, std::error_code> run(
            std::string_view, const std::vector<std::string>&) const override {
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
    } broken;
    const auto failed = commands::reveal::reveal_path(broken, launcher.string());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not show the file in the file manager: xdg-open: "))
        << failed.error();
}

// An empty `path` marks a URL that has to be refused.
struct UrlCase {
    const char* url;
    std::optional<std::string> path;
};

TEST(FileUrl, TurnsLocalUrlsIntoPaths) {
    // An empty host and localhost are local; another host is refused. In "100%.wav" the percent
    // sign starts no valid escape and stays as it is. Query and fragment are dropped, and %00 is
    // refused because a path cannot hold a NUL.
    const std::vector<UrlCase> cases{
        {"file:///home/a/b%20c.wav", "/home/a/b c.wav"},
        {"file://localhost/x/%C3%A9.ogg", "/x/\xC3\xA9.ogg"},
        {"file:///x/100%.wav", "/x/100%.wav"},
        {"file:///x/a.wav?query#frag", "/x/a.wav"},
        {"file://server/share/a.wav", std::nullopt},
        {"file:relative/a.wav", std::nullopt},
        {"file:///x/%00.wav", std::nullopt},
        {"no-scheme", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = commands::file_url::to_path(c.url);
        if (c.path)
            EXPECT_EQ(got, *c.path) << c.url;
        else
            EXPECT_EQ(got, std::unexpected("URL is not a valid path")) << c.url;
    }
}

TEST(PickAudioFile, AsksForAudioFilesAndAnswersThePath) {
    auto app = std::make_shared<commands_testing::FakeApp>();
    commands::ManagedState state;
    state.app = app;
    commands::Dispatcher dispatcher(state, std::make_shared<commands::BlockingPool>());
    // `pick_answer` is still unset, as after a cancelled dialog, and that is a null answer and no
    // error.
    EXPECT_EQ(dispatcher.call("pick_audio_file", nlohmann::json::object()), commands::Answer("null"));
    ASSERT_TRUE(app->last_request);
    EXPECT_EQ(app->last_request->title, "Choose a background sound");
    ASSERT_EQ(app->last_request->filters.size(), 1u);
    EXPECT_EQ(app->last_request->filters[0].name, "Audio files");
    EXPECT_EQ(app->last_request->filters[0].extensions.front(), "wav");
    EXPECT_EQ(app->last_request->filters[0].extensions.size(), 14u);

    // A file name may hold any bytes but JSON text must be UTF-8, so the invalid byte FF turns
    // into U+FFFD, the bytes EF BF BD. The answer then no longer names the file exactly.
    app->pick_answer = commands::PickedPath{"/m/bad\xff.wav"};
    EXPECT_EQ(dispatcher.call("pick_audio_file", nlohmann::json::object()),
              commands::Answer("\"/m/bad\xEF\xBF\xBD.wav\""));
    app->pick_answer = commands::PickedUrl{"file:///m/rain%20loop.ogg"};
    EXPECT_EQ(dispatcher.call("pick_audio_file", nlohmann::json::object()),
              commands::Answer("\"/m/rain loop.ogg\""));
    // A dialog may hand back a URL of another scheme. It has no local path, so the command answers
    // with an error.
    app->pick_answer = commands::PickedUrl{"smb://nas/rain.ogg"};
    EXPECT_EQ(dispatcher.call("pick_audio_file", nlohmann::json::object()),
              std::unexpected("Could not use the chosen file: URL is not a valid path"));
}

TEST(HelpLinks, OpenTheDesktopSoundSettingsOrSayWhy) {
    RecordingRunner runner;
    // Makes a lookup that finds one program and nothing else, so the result does not depend on
    // what the test machine has installed.
    const auto only = [](std::string name) {
        return [name](std::string_view program) -> std::optional<std::string> {
            if (program == name) return "/usr/bin/" + name;
            return std::nullopt;
        };
    };
    for (const char* key : {"sound-settings", "privacy-microphone", "system-audio-settings"})
        EXPECT_TRUE(commands::help_links::open(key, runner, only("gnome-control-center"))) << key;
    // setsid --fork starts the settings program in a session of its own and returns without
    // waiting for it to close.
    EXPECT_EQ(runner.calls.back(),
              (std::vector<std::string>{"setsid", "--fork", "/usr/bin/gnome-control-center", "sound"}));
    EXPECT_TRUE(commands::help_links::open("sound-settings", runner, only("pavucontrol")));
    EXPECT_EQ(runner.calls.back(), (std::vector<std::string>{"setsid", "--fork", "/usr/bin/pavucontrol"}));
    // Kept so that the three refusals below can be shown to have run nothing.
    const auto calls = runner.calls.size();

    EXPECT_EQ(commands::help_links::open("Privacy-Microphone", runner, only("pavucontrol")),
              std::unexpected("Unknown link: Privacy-Microphone"));
    // This key is known but has no target here, so its text differs from that of an unknown key.
    EXPECT_EQ(commands::help_links::open("blackhole", runner, only("pavucontrol")),
              std::unexpected("The help link blackhole has no page on Linux."));
    const auto none = commands::help_links::open("sound-settings", runner, only("nothing"));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("Could not open the browser: ")) << none.error();
    EXPECT_EQ(runner.calls.size(), calls);

    // Now the program is found but its launch fails, and the error output of the run becomes the
    // reason in the answer.
    runner.fail_program = "setsid";
    EXPECT_EQ(commands::help_links::open("sound-settings", runner, only("pavucontrol")),
              std::unexpected("Could not open the browser: no such service"));
}

}  // namespace
