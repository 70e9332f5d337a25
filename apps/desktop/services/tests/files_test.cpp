/*
 * Checks that files::write_atomically replaces a file as a whole, with exactly the mode asked for,
 * and leaves no temporary file behind. The tests prepare the target or its temporary path on disk
 * first, then compare content, mode and leftovers after the call. A last test covers the error
 * that read_whole gives for a missing file.
 */
#include "services/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services_testing/temp_folder.hpp"

using shell_testing::mode_of;
using shell_testing::read_text;
using shell_testing::TempFolder;
using shell_testing::write_text;

TEST(AtomicWrite, ReplacesTheFileOwnerOnlyWhateverTheMask) {
    TempFolder folder;
    const auto file = folder / "app-prefs.json";
    write_text(file, "old");
    ::chmod(file.c_str(), 0644);
    // A mask of 0 takes no bits away, and the old file has 0644. A result of 0600 therefore comes
    // from the argument alone.
    const mode_t mask = ::umask(0);
    auto written = files::write_atomically(file, "new", 0600);
    ::umask(mask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(std::filesystem::exists(files::temporary_path(file)));
}

TEST(AtomicWrite, NeverWritesThroughALinkPlantedAsTheTemporaryFile) {
    TempFolder folder;
    const auto file = folder / "app-prefs.json";
    const auto victim = folder / "victim";
    write_text(victim, "keep me");
    // Opening this path in the ordinary way would follow the link and overwrite the victim.
    // Renaming the link into place would also be wrong, hence the is_symlink check at the end.
    std::filesystem::create_symlink(victim, files::temporary_path(file));
    ASSERT_TRUE(files::write_atomically(file, "prefs", 0600));
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_EQ(read_text(file), "prefs");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
}

TEST(AtomicWrite, AFailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
    TempFolder folder;
    const auto target = folder / "settings.json";
    // Writing a file inside it makes the target a folder. A file cannot be renamed over a folder,
    // so the last step of the write fails.
    write_text(target / "inside", "a folder stands where the file goes");
    auto written = files::write_atomically(target, "new", 0600);
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_EQ(read_text(target / "inside"), "a folder stands where the file goes");
    EXPECT_FALSE(std::filesystem::exists(files::temporary_path(target)));
}

TEST(AtomicWrite, ReadWholeReportsAMissingFile) {
    TempFolder folder;
    auto missing = files::read_whole(folder / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}
