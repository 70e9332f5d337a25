/*
 * Checks the login item that is kept as a desktop entry in the autostart folder of the user's
 * configuration. The tests turn it on and off through PluginLoginItems, or write an entry by hand,
 * and then look at both the reported state and the file. Where desktop-file-validate is installed,
 * it judges the written entry as well. A final test sets environment variables to check where the
 * configuration folder is looked for, and puts them back.
 */
#include "services/login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include "services_testing/temp_folder.hpp"
#include "vlmx/file_input.hpp"

using shell_testing::read_text;
using shell_testing::TempFolder;
using shell_testing::write_text;

namespace {

// The program path contains a space, so the tests that turn the item on also need the quoting in
// the Exec line to work.
class LoginItem : public testing::Test {
protected:
    std::filesystem::path entry() const { return folder_ / "autostart" / "com.vellumix.app.desktop"; }

    TempFolder folder_;
    login::PluginLoginItems items_{folder_.path(), "/opt/Vellumix Beta/bin/vellumix"};
};

// desktop-file-validate's verdict, or none when the tool is not installed.
std::optional<bool> validate(const std::filesystem::path& file) {
    // The shell's own lookup tells whether the tool exists, so that a missing tool is not mistaken
    // for an invalid entry.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string command = "desktop-file-validate '" + file.string() + "'";
    int status = std::system(command.c_str());
    // system returns a wait status, not an exit code, so it has to be taken apart. An end by a
    // signal counts as invalid.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST_F(LoginItem, OnWritesOneValidEntryThatStartsTheProgramAtLogin) {
    ASSERT_EQ(items_.is_enabled(), false);
    ASSERT_TRUE(items_.set_enabled(true));
    // Turning it on twice must replace the entry; the count below would show a second file.
    ASSERT_TRUE(items_.set_enabled(true));
    EXPECT_EQ(items_.is_enabled(), true);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ / "autostart"),
                            std::filesystem::directory_iterator()),
              1);
    const std::string text = read_text(entry());
    EXPECT_NE(text.find("\nExec=\"/opt/Vellumix Beta/bin/vellumix\" --autostart\n"), std::string::npos)
        << text;
    if (auto valid = validate(entry())) {
        EXPECT_TRUE(*valid) << text;
    } else {
        // The skip comes last, so the checks that do not need the tool have already run.
        GTEST_SKIP() << "desktop-file-validate is not installed";
    }
}

TEST_F(LoginItem, OffRemovesTheEntryAndSucceedsWhenThereIsNone) {
    ASSERT_TRUE(items_.set_enabled(true));
    ASSERT_TRUE(items_.set_enabled(false));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(items_.is_enabled(), false);
    EXPECT_TRUE(items_.set_enabled(false));
}

// An entry that exists can still be off. Spaces around the equals sign are accepted, and only the
// [Desktop Entry] group counts: Hidden=true in the action group below does not turn the item off.
TEST_F(LoginItem, AHiddenEntryIsOff) {
    write_text(
        entry(),
        "[Desktop Entry]\nType=Application\nName=Vellumix\nExec=vellumix --autostart\nHidden = true\n");
    EXPECT_EQ(items_.is_enabled(), false);
    write_text(entry(), "[Desktop Entry]\nHidden=false\n[Desktop Action x]\nHidden=true\n");
    EXPECT_EQ(items_.is_enabled(), true);
    // Turning it on again replaces the hidden entry.
    write_text(entry(), "[Desktop Entry]\nHidden=true\n");
    ASSERT_TRUE(items_.set_enabled(true));
    EXPECT_EQ(items_.is_enabled(), true);
}

// Opening a FIFO for reading would wait for a writer, so the kind of file must be found out
// without hanging. The other cases are a folder and a file above the size limit.
TEST_F(LoginItem, AnEntryThatIsNoSmallFileIsAnErrorAtOnce) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
        {"a folder", [](const auto& at) { std::filesystem::create_directory(at); }, "not a regular file"},
        {"too large",
         [](const auto& at) {
             // The header line is 16 bytes long, so the file ends up 16 bytes over the limit.
             write_text(at, "[Desktop Entry]\n" + std::string(vlmx::kMaxSmallFileBytes, '#'));
         },
         "the file is too large"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left at the same path, whether file or folder, before the
        // next one is made there.
        std::filesystem::remove_all(entry());
        std::filesystem::create_directories(entry().parent_path());
        c.make(entry());
        const auto enabled = items_.is_enabled();
        ASSERT_FALSE(enabled) << c.what;
        EXPECT_EQ(enabled.error(), "could not read " + entry().string() + ": " + c.reason) << c.what;
    }
}

// Without a folder even turning off is an error, although turning off an entry that does not exist
// succeeds when the folder is known.
TEST_F(LoginItem, WithoutAConfigurationFolderEveryCallFails) {
    login::PluginLoginItems nowhere(std::nullopt, "/usr/bin/vellumix");
    EXPECT_FALSE(nowhere.is_enabled());
    EXPECT_FALSE(nowhere.set_enabled(true));
    EXPECT_FALSE(nowhere.set_enabled(false));
}

// The path is escaped twice, once for the quoted Exec argument and once for the desktop file's
// string value. A dollar sign first becomes \$ and then \\$; a single backslash becomes two and
// then four. A percent sign is doubled, since a single one would begin a field code.
TEST_F(LoginItem, EveryPathCharacterSurvivesTheExecLine) {
    const std::filesystem::path odd = "/opt/a b/$HOME/\"q\"/back\\slash/100%/`x`/vellumix";
    login::PluginLoginItems items(folder_.path(), odd);
    ASSERT_TRUE(items.set_enabled(true));
    const std::string text = read_text(entry());
    EXPECT_NE(
        text.find(R"(Exec="/opt/a b/\\$HOME/\\"q\\"/back\\\\slash/100%%/\\`x\\`/vellumix" --autostart)"),
        std::string::npos)
        << text;
    if (auto valid = validate(entry())) {
        EXPECT_TRUE(*valid) << text;
    }
}

TEST(LoginConfigHome, FollowsTheBaseDirectoryRules) {
    const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied before the first setenv, which may invalidate the pointers from
    // getenv. Afterwards the pointers serve only to tell whether a variable was set.
    std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";
    ::setenv("HOME", "/home/ada", 1);
    ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    EXPECT_EQ(login::user_config_home(), std::filesystem::path("/xdg/config"));
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // A relative path in XDG_CONFIG_HOME is ignored and the folder under HOME is used.
    EXPECT_EQ(login::user_config_home(), std::filesystem::path("/home/ada/.config"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // Both variables are unset at this point, so one that was missing before the test simply stays
    // unset below.
    EXPECT_FALSE(login::user_config_home());
    if (saved_xdg) ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    if (saved_home) ::setenv("HOME", home.c_str(), 1);
}
