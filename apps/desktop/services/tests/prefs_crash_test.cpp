#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "fake_login_items.hpp"
#include "records/prefs_json.hpp"
#include "services/prefs.hpp"
#include "services_testing/temp_folder.hpp"

using namespace prefs;

// A process killed at any moment while it saves never leaves a partial or
// missing preferences file: the file reads back as one of the records it was
// saving, and the next start needs no backup.
TEST(PrefsCrash, AKillWhileSavingLeavesAWholeFile) {
    shell_testing::TempFolder folder;
    const auto file = folder / "app-prefs.json";
    auto login = std::make_shared<shell_testing::FakeLoginItems>();
    ASSERT_TRUE(AppPrefsStore(file, login).set_shortcut("Ctrl+0"));

    std::mt19937 random(20261226);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    int partial = 0;
    for (int round = 0; round < 200; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AppPrefsStore store(file, login);
            for (int i = 1;; ++i) {
                // Long shortcuts make each write take several pages.
                (void)store.set_shortcut("Ctrl+" + std::to_string(i) + std::string(i % 7 * 3000, 'x'));
                (void)store.set_quality(i % 2 ? Quality::Max : Quality::Eco);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        auto record = from_file_text(shell_testing::read_text(file));
        if (!record || !record->shortcut.starts_with("Ctrl+")) ++partial;
    }
    EXPECT_EQ(partial, 0);
    testing::internal::CaptureStderr();
    AppPrefsStore after(file, login);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(folder / "app-prefs.json.bak"));
}
