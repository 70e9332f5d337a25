/*
 * Checks how take folders are created and how old ones are swept, on real directories under a
 * temporary root. Entries are made first and their times moved back afterwards, so that one sweep
 * can be judged against a mix of ages, names and file types.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "services_testing/temp_folder.hpp"
#include "setup_audio/setupaudio.hpp"

using namespace std::chrono_literals;

namespace {

// Moves both times back by the given seconds; a negative value moves them into the future. lutimes
// changes a symbolic link itself, where utimes would age its target.
void age(const std::filesystem::path& path, std::chrono::seconds by) {
    struct timeval times[2]{};
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= by.count();
    times[1] = times[0];
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

}  // namespace

TEST(SweepStale, RemovesOnlyOldTakeFoldersOfThisUser) {
    shell_testing::TempFolder root;
    const auto make = [&](const char* name, std::chrono::seconds old) {
        std::filesystem::create_directory(root / name);
        age(root / name, old);
    };
    make("vlmx-setup-1-000000001", 3601s);
    make("vlmx-setup-2-000000002", 3000s);
    make("vlmx-setup-3-000000003", -3600s);  // in the future
    make("other-000000004", 7200s);
    // The temporary stream closes at the end of the statement, so the write can't refresh the time
    // that age sets next.
    std::ofstream(root / "vlmx-setup-5-000000005") << "a file";
    age(root / "vlmx-setup-5-000000005", 7200s);
    std::filesystem::create_directory(root / "target");
    std::ofstream(root / "target" / "keep") << "kept";
    std::filesystem::create_directory_symlink(root / "target", root / "vlmx-setup-6-000000006");
    age(root / "vlmx-setup-6-000000006", 7200s);

    // One entry passes all the conditions: 3601 s is over the 3600 s limit, while 3000 s is not.
    EXPECT_EQ(setupaudio::sweep_stale(root.path(), 3600s), 1u);
    EXPECT_FALSE(std::filesystem::exists(root / "vlmx-setup-1-000000001"));
    for (const char* kept : {"vlmx-setup-2-000000002", "vlmx-setup-3-000000003", "other-000000004",
                             "vlmx-setup-5-000000005", "target/keep"}) {
        EXPECT_TRUE(std::filesystem::exists(root / kept)) << kept;
    }
    // is_symlink looks at the link itself; exists would follow it to the target.
    EXPECT_TRUE(std::filesystem::is_symlink(root / "vlmx-setup-6-000000006"));
    EXPECT_EQ(setupaudio::sweep_stale(root / "missing", 3600s), 0u);
}

TEST(TakeFolder, IsNewAndPrivateEveryTime) {
    shell_testing::TempFolder root;
    for (const bool runtime : {true, false}) {
        auto first = setupaudio::make_take_folder(root.path(), runtime);
        auto second = setupaudio::make_take_folder(root.path(), runtime);
        ASSERT_TRUE(first && second);
        EXPECT_NE(*first, *second);
        struct stat info {};
        ASSERT_EQ(::stat(first->c_str(), &info), 0);
        // The mask keeps the set-id and sticky bits, so they must be clear too.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_TRUE(first->filename().string().starts_with("vlmx-setup-"));
    }
    EXPECT_FALSE(setupaudio::make_take_folder("/proc/no-such-place", true));
}
