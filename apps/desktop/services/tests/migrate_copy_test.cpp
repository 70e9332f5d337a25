/*
 * Checks the first launch, which copies the former product's settings into our own folder and
 * rewrites the old names inside JSON files. The tests build a former folder, run the migration and
 * compare the report with the files on disk. Two marker files steer it: one lists the parts
 * finished by a copy still under way, so a later start can resume, and the other says that the
 * copy is complete and must not run again. The former folder itself is only read.
 */
#include <gtest/gtest.h>

#include "services/migrate.hpp"
#include "services_testing/temp_folder.hpp"

using shell_testing::read_text;
using shell_testing::TempFolder;
using shell_testing::write_text;
namespace fs = std::filesystem;

namespace {

// The former product's folder beside our configuration folder.
class Migration : public testing::Test {
protected:
    // Both folders share one parent, because the migration looks for the former folder beside
    // ours.
    fs::path config() const { return root_ / "Vellumix"; }
    fs::path former() const { return root_ / "dev.local.loomtone"; }

    // Fills the former folder with files to rewrite, files to copy as they are, and a link to
    // leave out. Several hold the old name without counting as rewritten, so the total in the
    // report shows which were really treated as JSON.
    void make_former_folder() {
        write_text(
            former() / "settings.json",
            R"({"version": 1, "outputDevice": "pulseaudio:dev.local.loomtone.out", "zeta": "Loomtone Out", "alpha": 0.1})");
        write_text(
            former() / "app-prefs.json",
            R"({"shortcut": "Alt+Cmd+M", "previousDefaultInput": {"uid": "a", "name": "Loomtone Mic"}})");
        write_text(former() / "presets" / "Calm.json", R"({"inputDevice": "loomtone"})");
        write_text(former() / "presets" / "Broken.json", "{not json");
        write_text(former() / "presets" / "LOUD.JSON", R"({"inputDevice": "loomtone"})");
        write_text(former() / "presets" / ".json", R"({"inputDevice": "loomtone"})");
        write_text(former() / "presets" / "nested" / "Deep.json",
                   R"(["Loomtone X", "dev.local.loomtone.y"])");
        write_text(former() / "presets" / "notes.txt", "Loomtone");
        write_text(root_ / "outside.json", R"({"x": "loomtone"})");
        // The link leads out of the former folder; neither the link nor the file behind it may
        // reach our folder.
        fs::create_symlink(root_ / "outside.json", former() / "presets" / "Linked.json");
    }

    TempFolder root_;
};

}  // namespace

TEST_F(Migration, CopiesRewritesAndMarksTheFormerFolder) {
    make_former_folder();
    auto report = migrate::run_first_launch(config(), root_.path());
    EXPECT_TRUE(report.migrated);
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_FALSE(report.login_item);
    // The names stand in the order of copying, which the resume tests rely on.
    EXPECT_EQ(report.copied, (std::vector<std::string>{"presets", "settings.json", "app-prefs.json"}));
    // settings 2, prefs 1, Calm 1, Deep 2.
    EXPECT_EQ(report.rewritten, 6u);

    // The file is parsed and written anew, so its keys come out sorted and indented by two spaces.
    // The full id has to be matched ahead of the bare name: replacing the name first would leave
    // the "dev.local." part standing in the output device.
    EXPECT_EQ(read_text(config() / "settings.json"),
              "{\n  \"alpha\": 0.1,\n  \"outputDevice\": \"pulseaudio:com.vellumix.out\",\n"
              "  \"version\": 1,\n  \"zeta\": \"Vellumix Out\"\n}");
    EXPECT_NE(read_text(config() / "app-prefs.json").find("\"name\": \"Vellumix Mic\""), std::string::npos);
    // The bare name in lower case becomes the new display name, not the new id.
    EXPECT_EQ(read_text(config() / "presets" / "Calm.json"), "{\n  \"inputDevice\": \"Vellumix\"\n}");
    EXPECT_EQ(read_text(config() / "presets" / "nested" / "Deep.json"),
              "[\n  \"Vellumix X\",\n  \"com.vellumix.y\"\n]");
    // Raw copies: not JSON, not a lower-case json extension, or no name before the dot.
    EXPECT_EQ(read_text(config() / "presets" / "Broken.json"), "{not json");
    EXPECT_EQ(read_text(config() / "presets" / "LOUD.JSON"), R"({"inputDevice": "loomtone"})");
    EXPECT_EQ(read_text(config() / "presets" / ".json"), R"({"inputDevice": "loomtone"})");
    EXPECT_EQ(read_text(config() / "presets" / "notes.txt"), "Loomtone");
    // symlink_status looks at the entry itself, so a copied link would be found even if its target
    // were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(config() / "presets" / "Linked.json")));

    EXPECT_EQ(read_text(config() / ".migrated-from-loomtone"), "Copied from " + former().string() +
                                                                   " by Vellumix " VLMX_APP_VERSION
                                                                   ".\nThe old folder was not changed.\n");
    EXPECT_FALSE(fs::exists(config() / ".migrating-from-loomtone"));
    // The former folder is never changed.
    EXPECT_EQ(read_text(former() / "presets" / "Calm.json"), R"({"inputDevice": "loomtone"})");
}

// One of these files is enough to show that our folder is already in use. That is a success with
// nothing copied, not an error.
TEST_F(Migration, FilesOfOursOrTheMarkerStopTheCopy) {
    make_former_folder();
    for (const char* ours : {"settings.json", "app-prefs.json", ".migrated-from-loomtone"}) {
        // A new folder for each name, so that a file from the round before cannot be what stops
        // the copy.
        TempFolder other;
        const fs::path mine = other / "Vellumix";
        write_text(mine / ours, "mine");
        auto copied = migrate::migrate_config(mine, former());
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_FALSE(copied->migrated) << ours;
        EXPECT_TRUE(copied->copied.empty()) << ours;
        EXPECT_FALSE(fs::exists(mine / "presets")) << ours;
        EXPECT_EQ(read_text(mine / ours), "mine");
    }
}

// No former folder and an empty one are different cases. The first leaves our folder uncreated;
// the second counts as migrated and gets the marker, so later starts stop there.
TEST_F(Migration, NothingToMigrateFromGivesAnEmptyReport) {
    auto none = migrate::run_first_launch(config(), std::nullopt);
    EXPECT_FALSE(none.migrated);
    EXPECT_TRUE(none.copied.empty() && none.warnings.empty());
    EXPECT_FALSE(fs::exists(config()));

    fs::create_directories(former());
    auto empty = migrate::run_first_launch(config(), std::nullopt);
    EXPECT_TRUE(empty.migrated);
    EXPECT_TRUE(empty.copied.empty());
    EXPECT_EQ(empty.rewritten, 0u);
    EXPECT_TRUE(fs::exists(config() / ".migrated-from-loomtone"));
}

// A failed copy must leave a state which the next start can complete, without losing presets saved
// in between.
TEST_F(Migration, ACopyCutShortIsFinishedByTheNextStart) {
    make_former_folder();
    // A file where a folder must go makes the copy fail half-way.
    write_text(config() / "presets" / "nested", "in the way");
    auto first = migrate::run_first_launch(config(), std::nullopt);
    EXPECT_FALSE(first.migrated);
    ASSERT_EQ(first.warnings.size(), 1u);
    EXPECT_TRUE(first.warnings[0].starts_with("could not copy the old settings: create " +
                                              (config() / "presets" / "nested").string() + ": "))
        << first.warnings[0];
    // Without this marker the next start knows that the copy is not complete.
    EXPECT_FALSE(fs::exists(config() / ".migrated-from-loomtone"));

    // The run in between saved a preset of its own and its preferences.
    write_text(config() / "presets" / "Calm.json", "edited since");
    // In a fresh migration this file would stop the copy. Here a copy is already under way, so it
    // does not.
    write_text(config() / "app-prefs.json", R"({"loginInitialised": true})");
    fs::remove(config() / "presets" / "nested");
    auto second = migrate::run_first_launch(config(), std::nullopt);
    EXPECT_TRUE(second.migrated);
    EXPECT_TRUE(second.warnings.empty());
    EXPECT_EQ(second.copied, (std::vector<std::string>{"presets", "settings.json", "app-prefs.json"}));
    EXPECT_EQ(read_text(config() / "presets" / "nested" / "Deep.json"),
              "[\n  \"Vellumix X\",\n  \"com.vellumix.y\"\n]");
    // A preset that is already there is kept, while app-prefs.json takes the former values in
    // spite of the file saved meanwhile.
    EXPECT_EQ(read_text(config() / "presets" / "Calm.json"), "edited since");
    EXPECT_NE(read_text(config() / "settings.json").find("com.vellumix.out"), std::string::npos);
    EXPECT_NE(read_text(config() / "app-prefs.json").find("Vellumix Mic"), std::string::npos);
    EXPECT_TRUE(fs::exists(config() / ".migrated-from-loomtone"));
    EXPECT_FALSE(fs::exists(config() / ".migrating-from-loomtone"));

    // Once marked, it never runs again.
    write_text(config() / "settings.json", "mine");
    EXPECT_FALSE(migrate::run_first_launch(config(), std::nullopt).migrated);
    EXPECT_EQ(read_text(config() / "settings.json"), "mine");
}

// The text is valid JSON nested 5000 levels deep. It is treated like text that does not parse:
// copied byte for byte, with no rewrite counted and no failure of the migration.
TEST_F(Migration, JsonTooDeepToRewriteIsCopiedAsItIs) {
    const std::string deep = std::string(5000, '[') + "\"Loomtone\"" + std::string(5000, ']');
    write_text(former() / "settings.json", deep);
    auto report = migrate::run_first_launch(config(), std::nullopt);
    EXPECT_TRUE(report.migrated);
    EXPECT_EQ(report.rewritten, 0u);
    EXPECT_EQ(read_text(config() / "settings.json"), deep);
}

// The progress marker holds a first line about the source and then one finished part per line.
// Parts named there are not copied again, whatever our folder now holds.
TEST_F(Migration, AResumedCopySkipsWhatWasFinishedBefore) {
    make_former_folder();
    // As a copy cut short after the presets and the settings leaves it.
    write_text(config() / ".migrating-from-loomtone",
               "Copying from " + former().string() + ".\npresets\nsettings.json\n");
    write_text(config() / "settings.json", "changed by the user since");
    auto report = migrate::run_first_launch(config(), std::nullopt);
    EXPECT_TRUE(report.migrated);
    // The report lists the parts finished earlier too, but the count of rewrites covers this run
    // alone: 1, for the name in app-prefs.json.
    EXPECT_EQ(report.copied, (std::vector<std::string>{"presets", "settings.json", "app-prefs.json"}));
    EXPECT_EQ(report.rewritten, 1u);
    EXPECT_EQ(read_text(config() / "settings.json"), "changed by the user since");
    // The presets are marked as finished, so they are not copied even though the folder is absent.
    // The marker decides, not the disk.
    EXPECT_FALSE(fs::exists(config() / "presets"));
    EXPECT_NE(read_text(config() / "app-prefs.json").find("Vellumix Mic"), std::string::npos);
}
