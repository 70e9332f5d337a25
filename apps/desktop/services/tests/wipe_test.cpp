/*
 * Checks deleting all of the app's data, which joins two owners: the controller with its settings
 * and presets, and the preferences store with its file and login item. A fake controller and a
 * real store share one configuration folder, so the tests can see which files go, whose error is
 * returned and when the folder itself is removed.
 */
#include "services/wipe.hpp"

#include <gtest/gtest.h>

#include "fake_login_items.hpp"
#include "services_testing/temp_folder.hpp"

using shell_testing::TempFolder;
using shell_testing::write_text;
namespace fs = std::filesystem;

namespace {

// Deletes the settings files as the controller does, or fails when told to.
class FakeController final : public wipe::ControllerData {
public:
    explicit FakeController(fs::path settings) : settings_(std::move(settings)) {}

    std::expected<void, std::string> delete_all_data(bool delete_recordings) override {
        // The call and its argument are noted before the error is returned, so a failing call can
        // be checked too.
        ++calls;
        asked_for_recordings = delete_recordings;
        if (error) return std::unexpected(*error);
        // Neither removal treats a missing path as an error, so the fake also succeeds when
        // nothing was stored.
        fs::remove(settings_);
        fs::remove_all(settings_.parent_path() / "presets");
        return {};
    }
    fs::path settings_path() const override { return settings_; }

    int calls = 0;
    bool asked_for_recordings = false;
    std::optional<std::string> error;

private:
    fs::path settings_;
};

class Wipe : public testing::Test {
protected:
    fs::path config() const { return root_ / "Vellumix"; }

    // Must stay declared before controller_, whose initialiser calls config() and so reads this
    // member; members are built in the order of declaration.
    TempFolder root_;
    std::shared_ptr<shell_testing::FakeLoginItems> login_ = std::make_shared<shell_testing::FakeLoginItems>();
    FakeController controller_{config() / "settings.json"};
};

}  // namespace

TEST_F(Wipe, DeletesEverythingAndThenTheEmptyFolder) {
    write_text(config() / "settings.json", "{}");
    write_text(config() / "presets" / "Calm.json", "{}");
    prefs::AppPrefsStore store(config() / "app-prefs.json", login_);
    // Writes app-prefs.json and turns the login item on, so the wipe has both to undo.
    ASSERT_TRUE(store.update(prefs::PrefsPatch{.open_at_login = true}));

    ASSERT_TRUE(wipe::delete_all_app_data(controller_, store, true));
    EXPECT_TRUE(controller_.asked_for_recordings);
    EXPECT_FALSE(login_->enabled);
    EXPECT_FALSE(fs::exists(config()));
}

// The folder is removed only once it is empty. The marker file belongs to neither owner, so it
// stays and keeps the folder, while the preferences beside it are deleted.
TEST_F(Wipe, AFileItDoesNotKnowKeepsTheFolder) {
    write_text(config() / ".migrated-from-loomtone", "Copied");
    prefs::AppPrefsStore store(config() / "app-prefs.json", login_);
    ASSERT_TRUE(store.set_quality(prefs::Quality::Max));
    ASSERT_TRUE(wipe::delete_all_app_data(controller_, store, false));
    EXPECT_FALSE(controller_.asked_for_recordings);
    EXPECT_TRUE(fs::exists(config() / ".migrated-from-loomtone"));
    EXPECT_FALSE(fs::exists(config() / "app-prefs.json"));
}

TEST_F(Wipe, TheControllersErrorWinsAndThePreferencesAreStillWiped) {
    // Both owners fail in the first call. The controller's error is the one returned, yet the
    // store is still wiped, as the missing file and the quality back at Eco show.
    controller_.error = "Could not delete settings.json: Permission denied";
    login_->enabled = true;
    login_->set_error = "busy";
    prefs::AppPrefsStore store(config() / "app-prefs.json", login_);
    ASSERT_TRUE(store.set_quality(prefs::Quality::Max));
    auto result = wipe::delete_all_app_data(controller_, store, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not delete settings.json: Permission denied");
    EXPECT_FALSE(fs::exists(config() / "app-prefs.json"));
    EXPECT_EQ(store.quality(), prefs::Quality::Eco);

    controller_.error.reset();
    // With the controller working, the login item's error comes through; it was hidden before, not
    // absent.
    auto second = wipe::delete_all_app_data(controller_, store, false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Could not turn off open at login: busy");
}

TEST_F(Wipe, WithNothingStoredItSucceeds) {
    // The empty folder exists beforehand, so its absence at the end shows that it was removed
    // although there was no file to delete.
    fs::create_directories(config());
    prefs::AppPrefsStore store(config() / "app-prefs.json", login_);
    EXPECT_TRUE(wipe::delete_all_app_data(controller_, store, false));
    EXPECT_FALSE(fs::exists(config()));
}
