/*
 * Checks that fsperm sets exact modes on files, folders and whole trees, and that it does so
 * without following links found inside a tree. Each test builds its files in a temporary folder,
 * calls fsperm and compares the mode bits afterwards. Warnings are caught through the log sink and
 * gathered in a shared list, so silence can be tested as well as the text of a failure.
 */
#include "services/fsperm.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services_testing/temp_folder.hpp"
#include "vlmx/log.hpp"

using shell_testing::mode_of;
using shell_testing::TempFolder;
using shell_testing::write_text;

namespace {

// At namespace scope because the sink is a plain function without captures. It is shared by the
// tests and emptied before each one.
std::vector<std::string> warnings;

void keep_warning(vlmx::log::Level, std::string_view source, std::string_view message) {
    warnings.push_back(std::string(source) + ": " + std::string(message));
}

// Puts the recording sink in place for one test and gives the previous sink back afterwards, so
// later tests log as before.
class FsPerm : public testing::Test {
protected:
    void SetUp() override {
        warnings.clear();
        previous_ = vlmx::log::set_sink(&keep_warning);
    }
    void TearDown() override { vlmx::log::set_sink(previous_); }

    TempFolder folder_;
    vlmx::log::Sink previous_ = nullptr;
};

// The change time moves whenever a file's mode is set, even to the value it already has. That
// makes it show a needless chmod which the mode itself would hide.
struct timespec change_time(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_ctim;
}

}  // namespace

// The file starts as 04755. mode_of keeps the 04000 bit, so comparing with 0600 shows that it was
// cleared too.
TEST_F(FsPerm, GivesExactlyTheRequestedBitsAndDropsTheSetUserBit) {
    const auto file = folder_ / "tool";
    write_text(file, "x");
    ::chmod(file.c_str(), 04755);
    fsperm::set_mode(file, 0600);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(FsPerm, LeavesAFileAloneThatAlreadyHasTheMode) {
    const auto file = folder_ / "settings.json";
    write_text(file, "{}");
    ::chmod(file.c_str(), 0600);
    const auto before = change_time(file);
    // A mode change would move the change time past the clock's coarse tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fsperm::set_mode(file, 0600);
    const auto after = change_time(file);
    // Seconds and nanoseconds are both compared, because a change after the 20 ms pause would
    // often fall within the same second.
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
}

// A missing path is no error for these calls, and restrict_dir with false must not create it.
TEST_F(FsPerm, PassesOverAMissingPathInSilence) {
    fsperm::set_mode(folder_ / "missing", 0600);
    fsperm::restrict_tree(folder_ / "missing");
    fsperm::restrict_dir(folder_ / "missing", false);
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
}

// A link passed as the path itself is followed, unlike a link met while walking a tree.
TEST_F(FsPerm, ALinkGivenDirectlyChangesItsTarget) {
    const auto target = folder_ / "target";
    write_text(target, "x");
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, folder_ / "link");
    fsperm::set_mode(folder_ / "link", 0600);
    EXPECT_EQ(mode_of(target), 0600u);
}

// Folders must end at 0700 and other entries at 0600, whether they started wider or not. Links are
// left as they are, and so is what they point to, even outside the tree.
TEST_F(FsPerm, RestrictsATreeAndLeavesItsLinksAndTheirTargetsAlone) {
    TempFolder outside;
    const auto secret = outside / "elsewhere.txt";
    write_text(secret, "not ours");
    ::chmod(secret.c_str(), 0644);

    const auto tree = folder_ / "config";
    write_text(tree / "settings.json", "{}");
    write_text(tree / "presets" / "deep" / "Calm.json", "{}");
    ::chmod((tree / "presets").c_str(), 0755);
    ::chmod((tree / "presets" / "deep").c_str(), 0777);
    ::chmod((tree / "settings.json").c_str(), 0666);
    ::mkfifo((tree / "pipe").c_str(), 0644);
    // One link leads to a file and one to a folder. The second would take the walk out of the tree
    // if links were followed.
    std::filesystem::create_symlink(secret, tree / "presets" / "link.json");
    std::filesystem::create_symlink(outside.path(), tree / "folder-link");

    fsperm::restrict_tree(tree);

    EXPECT_EQ(mode_of(tree), 0700u);
    EXPECT_EQ(mode_of(tree / "presets"), 0700u);
    EXPECT_EQ(mode_of(tree / "presets" / "deep"), 0700u);
    EXPECT_EQ(mode_of(tree / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(tree / "presets" / "deep" / "Calm.json"), 0600u);
    // A pipe is handled like a file. Its mode has to be changed without waiting for another
    // process to open the other end.
    EXPECT_EQ(mode_of(tree / "pipe"), 0600u);
    EXPECT_EQ(mode_of(secret), 0644u);
    EXPECT_EQ(mode_of(outside.path()), 0700u);  // as mkdtemp made it, not walked
    EXPECT_TRUE(std::filesystem::is_symlink(tree / "presets" / "link.json"));
    EXPECT_TRUE(warnings.empty());
}

// restrict_tree acts on a folder only, so a plain file keeps its 0644.
TEST_F(FsPerm, RestrictTreeOnAPlainFileDoesNothing) {
    const auto file = folder_ / "plain";
    write_text(file, "x");
    ::chmod(file.c_str(), 0644);
    fsperm::restrict_tree(file);
    EXPECT_EQ(mode_of(file), 0644u);
}

// The parent "a" does not exist either, so the missing folders above are created as well.
TEST_F(FsPerm, RestrictDirCreatesTheFolderOwnerOnly) {
    const auto created = folder_ / "a" / "Vellumix";
    fsperm::restrict_dir(created, true);
    EXPECT_TRUE(std::filesystem::is_directory(created));
    EXPECT_EQ(mode_of(created), 0700u);
}

TEST_F(FsPerm, RestrictDirWarnsWhenTheFolderCannotBeCreated) {
    // A regular file stands where the parent folder would go, so creation must fail.
    write_text(folder_ / "file", "x");
    const auto wanted = folder_ / "file" / "Vellumix";
    fsperm::restrict_dir(wanted, true);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, since the reason after the last colon is the system's own text.
    EXPECT_TRUE(warnings[0].starts_with("loomtone_lib::fsperm: could not create " + wanted.string() + ": "))
        << warnings[0];
    EXPECT_TRUE(std::filesystem::is_regular_file(folder_ / "file"));
}
