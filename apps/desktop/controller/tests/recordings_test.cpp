/*
 * Checks on real temporary folders which ids and file names count as takes, how files are grouped
 * into a listing, and how takes are deleted, numbered and given a private folder. A take is an id
 * with an original file, a processed file or both, and its files may be split between the current
 * folder and the former product's folder. The tests lay out files, call one function and compare
 * both its answer and what is left on the disk. A guard object makes a folder refuse removals for
 * the failure case.
 */
#include "controller/recordings/folder.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using controller_test::TempDir;

// Makes the parent folders first, because std::ofstream creates none and would fail without a
// word. The byte count matters where a listing adds up sizes.
void touch(const fs::path& path, std::size_t bytes = 4) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

std::vector<std::string> ids(const std::vector<api::RecordingTake>& takes) {
    std::vector<std::string> out;
    for (const auto& t : takes) out.push_back(t.id);
    return out;
}

// Keeps the files of a folder from being removed while it lives: the
// immutable flag where the file system and the user allow it (root too),
// else a read-only folder (other users).
class Undeletable {
public:
    explicit Undeletable(const fs::path& folder) : folder_(folder) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // Reads the present flags first: setting flags replaces the whole set, so writing the one
        // bit alone would clear the others.
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Linux lets only a privileged process set this flag, and some file systems have no
            // such flags. A failure here is therefore expected and leads to the read-only folder
            // below.
            immutable_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
        // Removing a file needs write permission on its folder, not on the file itself. Root is
        // not held back by these bits, which is why the immutable flag is tried first.
        if (!immutable_) fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    // Undoes whichever way the constructor took. Until this has run the folder's files cannot be
    // deleted, so the guard has to end before the temporary folder around it is cleaned up.
    ~Undeletable() {
        if (immutable_) {
            int flags = 0;
            ::ioctl(fd_, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        } else {
            fs::permissions(folder_, fs::perms::owner_all);
        }
        // Closed last, since the flags above are restored through this descriptor.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    fs::path folder_;
    int fd_ = -1;
    // Records which way worked, so that the destructor reverts that one.
    bool immutable_ = false;
};

struct StampCase {
    const char* text;
    bool want;
};
class Stamp : public testing::TestWithParam<StampCase> {};
TEST_P(Stamp, AcceptsOnlyDateTimeAndAnOptionalNumber) {
    EXPECT_EQ(recordings::is_stamp(GetParam().text), GetParam().want);
}
// The number after the time may have up to six digits: 999999 passes and 1000000 does not. The
// date and time need their full eight and six digits, and "+0250102" has the right length but
// fails because a sign is not a digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, Stamp,
    testing::Values(StampCase{"20250102-030405", true}, StampCase{"20250102-030405-2", true},
                    StampCase{"20250102-030405-999999", true}, StampCase{"20250102-030405-1000000", false},
                    StampCase{"2025012-030405", false}, StampCase{"20250102-03045", false},
                    StampCase{"20250102-030405-", false}, StampCase{"20250102", false},
                    StampCase{"20250102-030405-1-2", false}, StampCase{"../x", false},
                    StampCase{"20250102-03040a", false}, StampCase{"+0250102-030405", false},
                    StampCase{"", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Recordings, TheFormerFolderBelongsOnlyToTheStandardPlace) {
    EXPECT_EQ(recordings::legacy_dir_for("/home/u/Music/Vellumix/Recordings"),
              fs::path("/home/u/Music/Loomtone/Recordings"));
    EXPECT_EQ(recordings::legacy_dir_for("/data/takes"), std::nullopt);
    // The letter case counts: "vellumix" in lower case is not the standard folder, so it has no
    // former folder either.
    EXPECT_EQ(recordings::legacy_dir_for("/home/u/vellumix/Recordings"), std::nullopt);
}

TEST(Recordings, ListsTakeFilesOnlyAndGroupsThemNewestFirst) {
    TempDir dir;
    const auto folder = dir.path() / "Music" / "Vellumix" / "Recordings";
    touch(folder / "20250102-030405-processed.wav", 10);
    touch(folder / "20250102-030405-original.wav", 6);
    touch(folder / "20250102-030405-9-original.wav");
    touch(folder / "20250102-030405-10-original.wav");
    touch(folder / "20250103-000000-123456-processed.wav");
    // The names fail one by one for a number of seven digits, a date of seven digits, a capital
    // letter in the ending, a missing stamp and a wrong kind of file.
    for (const char* ignored : {"20250102-030405-1234567-original.wav", "2025010-030405-original.wav",
                                "20250102-030405-Original.wav", "original.wav", "notes.txt"}) {
        touch(folder / ignored);
    }
    // This folder and the link after it bear valid take names with later dates than the real
    // takes. If the name alone decided, they would head the list.
    fs::create_directory(folder / "20250104-000000-original.wav");
    fs::create_symlink(folder / "20250102-030405-original.wav", folder / "20250105-000000-original.wav");
    // A take partly in the former product's folder lists once.
    const auto legacy = dir.path() / "Music" / "Loomtone" / "Recordings";
    touch(legacy / "20250102-030405-original.wav", 100);
    touch(legacy / "20240101-000000-processed.wav");

    const auto takes = recordings::list_all(folder);
    // The order is that of the ids compared as text, backwards: "-9" comes before "-10" because 9
    // is greater than 1, and the bare stamp follows both because it is their beginning.
    EXPECT_EQ(ids(takes),
              (std::vector<std::string>{"20250103-000000-123456", "20250102-030405-9", "20250102-030405-10",
                                        "20250102-030405", "20240101-000000"}));
    // The original exists in both folders, so the take has three paths, the former folder's first.
    const auto& both = takes[3];
    EXPECT_EQ(both.paths, (std::vector<std::string>{(legacy / "20250102-030405-original.wav").string(),
                                                    (folder / "20250102-030405-original.wav").string(),
                                                    (folder / "20250102-030405-processed.wav").string()}));
    // 100 bytes in the former folder plus 6 and 10 in the current one.
    EXPECT_EQ(both.bytes, 116u);
    // A time in milliseconds since 1970 passes this bound; the same time in seconds would be a
    // thousand times too small.
    EXPECT_GT(both.modified_ms, 1'600'000'000'000u);
    EXPECT_TRUE(recordings::list(dir.path() / "missing").empty());
}

TEST(Recordings, RefusesIdsThatAreNotTakesBeforeTouchingTheDisk) {
    TempDir dir;
    touch(dir.path() / "x-original.wav");
    // With the ending added, the id "x" would name the file made above. The refusal, and the file
    // still being there, show that the form of the id is checked first.
    for (const char* id : {"../x", "x", "20250102-030405/../../x", ".."}) {
        EXPECT_EQ(recordings::delete_take_all(dir.path(), id).error(),
                  "That is not a recording of Vellumix.");
    }
    EXPECT_TRUE(fs::exists(dir.path() / "x-original.wav"));
}

TEST(Recordings, DeletesATakeInBothFoldersButNeverALink) {
    TempDir dir;
    const auto folder = dir.path() / "Vellumix" / "Recordings";
    const auto legacy = dir.path() / "Loomtone" / "Recordings";
    touch(legacy / "20250102-030405-original.wav");
    touch(dir.path() / "elsewhere.wav");
    fs::create_directories(folder);
    // The link has the name of a processed file of the same take and sits in the folder searched
    // first, but its target lies outside both folders.
    fs::create_symlink(dir.path() / "elsewhere.wav", folder / "20250102-030405-processed.wav");

    const auto removed = recordings::delete_take_all(folder, "20250102-030405");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, (std::vector<std::string>{(legacy / "20250102-030405-original.wav").string()}));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.wav"));
    // The link was not among the removed paths, and it does not make the id a recording here
    // either.
    EXPECT_EQ(recordings::delete_take_all(folder, "20250102-030405").error(),
              "That recording was not found. It may already be deleted.");
}

TEST(Recordings, AFileThatCannotBeRemovedIsReportedWithWhatWasRemoved) {
    TempDir dir;
    const auto folder = dir.path() / "Vellumix" / "Recordings";
    const auto legacy = dir.path() / "Loomtone" / "Recordings";
    touch(folder / "20250102-030405-original.wav");
    touch(legacy / "20250102-030405-processed.wav");
    // Declared outside the block so that the answer outlives the guard, and the folder is writable
    // again before the checks or the skip end the test.
    std::expected<std::vector<std::string>, std::string> answer;
    {
        Undeletable guard(legacy);
        answer = recordings::delete_take_all(folder, "20250102-030405");
    }
    // An answer with a value means that neither way of blocking the removal worked for this user,
    // so there is no failure to look at.
    if (answer) GTEST_SKIP() << "no way to keep this user from removing a file here";
    // The current folder is handled first, so its file is already gone when the former folder
    // refuses. The pattern must match the whole text; ".+" takes the system's reason, which may
    // differ.
    EXPECT_THAT(answer.error(),
                testing::MatchesRegex(fmt::format("Could not delete {}: .+ \\(already deleted: {}\\)",
                                                  (legacy / "20250102-030405-processed.wav").string(),
                                                  (folder / "20250102-030405-original.wav").string())));
    EXPECT_FALSE(fs::exists(folder / "20250102-030405-original.wav"));
}

TEST(Recordings, DeleteAllEmptiesAndRemovesTheStandardFolders) {
    TempDir dir;
    const auto folder = dir.path() / "Vellumix" / "Recordings";
    touch(folder / "20250102-030405-original.wav");
    touch(folder / "20250102-030405-processed.wav");
    touch(dir.path() / "Loomtone" / "Recordings" / "20240102-030405-original.wav");
    touch(dir.path() / "Loomtone" / "Recordings" / "keep.txt");
    // Two files in the current folder and one in the former one; keep.txt is not a take and is not
    // counted.
    EXPECT_EQ(recordings::delete_all(folder), 3u);
    // The Vellumix folder above Recordings goes too once it is empty. On the former side keep.txt
    // remains, and so its folder does.
    EXPECT_FALSE(fs::exists(dir.path() / "Vellumix"));
    EXPECT_TRUE(fs::exists(dir.path() / "Loomtone" / "Recordings" / "keep.txt"));
}

TEST(Recordings, ANewTakeMovesOnWhileEitherFileOfItsIdOrALinkThereExists) {
    TempDir dir;
    const std::string stamp = "20250102-030405";
    EXPECT_EQ(recordings::free_take_id(dir.path(), stamp), stamp);
    touch(dir.path() / "20250102-030405-processed.wav");
    // The first free number is 2. One file of either kind is enough to take an id, since a new
    // take may need both names.
    EXPECT_EQ(recordings::free_take_id(dir.path(), stamp), stamp + "-2");
    touch(dir.path() / "20250102-030405-2-original.wav");
    EXPECT_EQ(recordings::free_take_id(dir.path(), stamp), stamp + "-3");
    // A dangling link counts as taken: creating the take through it would fail.
    fs::create_symlink(dir.path() / "gone.wav", dir.path() / "20250102-030405-3-original.wav");
    EXPECT_EQ(recordings::free_take_id(dir.path(), stamp), stamp + "-4");
    // Eight digits of date, a hyphen and six digits of time.
    EXPECT_EQ(recordings::local_stamp(std::chrono::system_clock::now()).size(), 15u);
}

TEST(Recordings, TheFolderIsCreatedOwnerOnly) {
    TempDir dir;
    const auto folder = dir.path() / "Music" / "Vellumix" / "Recordings";
    ASSERT_TRUE(recordings::create_private_folder(folder));
    // Both new levels must be closed to other users, not just the last one.
    for (const auto& f : {folder, folder.parent_path()})
        EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_all);
    // A folder that already exists counts as success, so the call can be repeated.
    EXPECT_TRUE(recordings::create_private_folder(folder));
    // A folder cannot be made below a plain file, which gives a failure that does not depend on
    // the user's rights.
    touch(dir.path() / "file");
    EXPECT_FALSE(recordings::create_private_folder(dir.path() / "file" / "sub"));
}

}  // namespace
