// Deleting all data: what goes, what stays, and that the controller writes
// nothing afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

#include "controller/core/threads.hpp"
#include "controller/status/texts.hpp"
#include "controller_fixture.hpp"

namespace {

using namespace controller_test;
namespace fs = std::filesystem;

// Creates the missing parent folders too, so a test can place a file in a subfolder with one call.
// An existing file is overwritten.
void touch(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class DeleteAllData : public ControllerFixture {};

// The names of the controller's threads that have ended.
class EndedThreads {
public:
    // Called on the ending thread while the test polls has() from its own, hence the lock in both.
    void add(std::string name) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
    }
    bool has(std::string_view name) {
        std::lock_guard lock(mutex_);
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// Starts the controller's threads as the product does and notes each one that
// ends, so that a test can wait until a writer is gone. The threads are
// detached and may outlive the test: each keeps its share of the list.
controller::ThreadStarter noting_ends(std::shared_ptr<EndedThreads> ended) {
    return [ended](std::string_view name, std::function<void()> body) {
        // The name is copied into a string because the view may point to text that is gone by the
        // time the thread ends. It is added only after body() returns, so a listed name means that
        // the thread's work is over.
        return controller::start_detached(name, [ended, name = std::string(name), body = std::move(body)] {
            body();
            ended->add(name);
        });
    };
}

TEST_F(DeleteAllData, RemovesTheSettingsFilesAndPresetsAndKeepsOtherFiles) {
    auto c = make_ready();
    ASSERT_TRUE(c->save_preset("Evening").has_value());
    // The settings are written in the background. Without this wait the file might not exist yet,
    // and its absence after the deletion would prove nothing.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "settings.json"); }));
    touch(dir.path() / "settings.json.bak");
    // Backup and temporary files are recognised by a name that starts with that of the settings
    // file, whatever follows it.
    touch(dir.path() / "settings.json.tmp-123");
    touch(dir.path() / "old-settings.json");  // the name only after its first character
    touch(dir.path() / "app-prefs.json");
    touch(dir.path() / "Recordings" / "20250101-120000-original.wav");

    ASSERT_TRUE(c->delete_all_data(false).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bak"));
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp-123"));
    EXPECT_FALSE(fs::exists(dir.path() / "presets"));
    EXPECT_TRUE(fs::exists(dir.path() / "old-settings.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "app-prefs.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "Recordings" / "20250101-120000-original.wav"))
        << "recordings stay unless asked for";
    // The presets must leave the controller's state too, not just the disk.
    EXPECT_TRUE(c->app_state().presets.empty());
}

TEST_F(DeleteAllData, DeletesTheRecordingsWhenAsked) {
    auto c = make();
    touch(dir.path() / "Recordings" / "20250101-120000-original.wav");
    touch(dir.path() / "Recordings" / "20250101-120000-processed.wav");
    // With true the whole Recordings folder goes, not only the files in it.
    ASSERT_TRUE(c->delete_all_data(true).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "Recordings"));
}

TEST_F(DeleteAllData, RemovesALinkInsideThePresetsWithoutTouchingItsTarget) {
    auto c = make();
    // A second temporary folder stands for data of the user that only a link connects to the
    // configuration folder.
    TempDir outside;
    touch(outside.path() / "keep.json", "precious");
    touch(dir.path() / "presets" / "preset-a.json");
    // Deletion that followed this link would empty the outside folder and take keep.json with it.
    // Only the link itself may go.
    fs::create_directory_symlink(outside.path(), dir.path() / "presets" / "linked");
    fs::create_symlink(outside.path() / "keep.json", dir.path() / "settings.json.link");

    ASSERT_TRUE(c->delete_all_data(false).has_value());
    // symlink_status looks at the entry itself and does not follow it, so even a link left at this
    // path would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "presets")));
    EXPECT_TRUE(fs::exists(outside.path() / "keep.json"));
    // This name begins like the settings file, but the entry is a link and so is passed over.
    // symlink_status again asks about the link and not about its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "settings.json.link")))
        << "only regular files named after the settings file go";
}

TEST_F(DeleteAllData, WithNothingThereSucceeds) {
    auto c = make();
    // Wait for the first write before removing the file. Otherwise the saver could create it after
    // the removal, and the folder would not be empty of settings as this case needs.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "settings.json"); }));
    fs::remove(dir.path() / "settings.json");
    EXPECT_TRUE(c->delete_all_data(true).has_value());
}

TEST_F(DeleteAllData, AfterwardsStartsAndChangesAreRefusedAndNothingIsWritten) {
    auto threads = std::make_shared<EndedThreads>();
    controller::ControllerServices services;
    // The starter records which threads have ended, which the end of this test needs to know that
    // the saver can no longer write.
    services.start_thread = noting_ends(threads);
    auto c = make_ready(std::move(services));
    ASSERT_TRUE(c->start_with(std::nullopt).has_value());
    ASSERT_TRUE(wait_running(*c));
    ASSERT_TRUE(c->delete_all_data(false).has_value());
    // Read without waiting: the running engine must already be stopped when delete_all_data
    // returns.
    EXPECT_EQ(c->app_state().engine, api::EngineState::Stopped);

    const std::string refused(controller::kDataDeleted);
    auto settings = current(*c);
    settings.attenuation_db = 20.0f;
    EXPECT_EQ(c->update_settings(settings).error(), refused);
    EXPECT_EQ(c->start_with(std::nullopt).error(), refused);
    EXPECT_EQ(c->save_preset("Late").error(), refused);
    // Goes to the saver directly, past the refusal in update_settings, to show that a marked
    // change is not written even when a flush is asked for.
    c->saver().mark(settings);
    c->saver().flush();
    c->shutdown();
    // The saver is the only writer left; once its thread is gone nothing can
    // write the settings any more.
    ASSERT_TRUE(eventually([&] { return threads->has("vlmx-saver"); }, 30s));
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "presets"));
}

TEST_F(DeleteAllData, ReportsTheFirstFailureAndGoesOn) {
    auto c = make();
    const fs::path presets = dir.path() / "presets";
    touch(presets / "sub" / "preset-a.json");
    touch(dir.path() / "Recordings" / "20250101-120000-original.wav");
    // Without the write bit the folder can still be listed and entered, but nothing in it can be
    // removed, so deleting the presets fails on sub.
    fs::permissions(presets, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() == 0) {
        // The mode is put back on this path too, so that the temporary folder can be removed
        // afterwards.
        fs::permissions(presets, fs::perms::owner_all);
        GTEST_SKIP() << "root ignores folder modes";
    }
    testing::internal::CaptureStderr();
    auto result = c->delete_all_data(true);
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored before the first ASSERT, since a failing ASSERT leaves the test at once and would
    // keep the folder locked.
    fs::permissions(presets, fs::perms::owner_all);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Could not delete the presets: ")) << result.error();
    EXPECT_NE(err.find("delete all app data: Could not delete the presets: "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "Recordings")) << "later steps still run";
}

TEST_F(DeleteAllData, TakesTheRecordingsErrorUnchanged) {
    controller::ControllerServices services;
    services.delete_recordings = [](const fs::path&) -> std::expected<std::size_t, std::string> {
        return std::unexpected(std::string("Could not delete take.wav: Device or resource busy"));
    };
    auto c = make(std::move(services));
    testing::internal::CaptureStderr();
    auto result = c->delete_all_data(true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    // The caller gets the text as it came. Only the line on stderr puts "delete all app data: " in
    // front of it.
    EXPECT_EQ(result.error(), "Could not delete take.wav: Device or resource busy");
    EXPECT_NE(err.find("delete all app data: Could not delete take.wav: Device or resource busy\n"),
              std::string::npos);
}

}  // namespace
