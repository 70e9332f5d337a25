/*
 * Exercises the preferences store against a real file in a temporary folder and a fake login item.
 * Most tests change something through the store, then compare three views of it: the record in
 * memory, the file read back without a store, and what a newly opened store loads. The rest damage
 * the file, make the login item or the disk fail, or write from several threads, to fix what is
 * reported, what is kept and what is undone. A last table covers recognising a start at login from
 * the program's arguments.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "fake_login_items.hpp"
#include "records/prefs_json.hpp"
#include "services/prefs.hpp"
#include "services_testing/temp_folder.hpp"

using namespace prefs;
using shell_testing::FakeLoginItems;
using shell_testing::mode_of;
using shell_testing::read_text;
using shell_testing::TempFolder;
using shell_testing::write_text;

namespace {

// A second open() stands for a restart: it makes a new store over the same file and the same login
// item, so it can know only what was saved. The login fake is shared with the stores, which lets a
// test set an error or read the call count after a store has been opened.
class Store : public testing::Test {
protected:
    std::filesystem::path file() const { return folder_ / "app-prefs.json"; }
    std::filesystem::path sibling(std::string_view suffix) const {
        return folder_ / ("app-prefs.json" + std::string(suffix));
    }
    AppPrefsStore open() { return AppPrefsStore(file(), login_); }
    AppPrefs on_disk() const {
        auto record = from_file_text(read_text(file()));
        // The streamed error is evaluated only when the check fails, which matters because error()
        // on a record that holds a value is undefined. The defaults returned below let the calling
        // test run on after such a failure.
        EXPECT_TRUE(record) << record.error();
        return record.value_or(AppPrefs{});
    }

    TempFolder folder_;
    std::shared_ptr<FakeLoginItems> login_ = std::make_shared<FakeLoginItems>();
};

}  // namespace

TEST_F(Store, WithoutAFileGivesTheDefaultsAndTheFirstSaveCreatesItPrivate) {
    auto store = open();
    EXPECT_EQ(store.prefs(), AppPrefs{});
    EXPECT_EQ(store.shortcut(), "Alt+Cmd+M");
    EXPECT_EQ(store.quality(), Quality::Eco);
    EXPECT_FALSE(store.setup_completed());
    // Opening alone writes nothing; the file appears with the first save.
    EXPECT_FALSE(std::filesystem::exists(file()));

    ASSERT_TRUE(store.set_quality(Quality::Max));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(on_disk().quality, Quality::Max);
    // The scratch file beside the preferences must be gone once a save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(sibling(".tmp")));
}

TEST_F(Store, AnUnparsableFileIsMovedAsideWithALine) {
    write_text(file(), "{\"quality\": \"ultra\"}");
    // With the plain backup name taken, the damaged file has to go to the next free one, .bak.1.
    write_text(sibling(".bak"), "older backup");
    testing::internal::CaptureStderr();
    auto store = open();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.prefs(), AppPrefs{});
    // Only the start and the end of the line are compared, since the parser may add its own
    // detail, such as a position, in between.
    EXPECT_TRUE(printed.starts_with("could not read " + file().string() + ": unknown variant `ultra`"))
        << printed;
    EXPECT_TRUE(printed.ends_with("; using defaults\n")) << printed;
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The older backup is kept; the new one goes beside it.
    EXPECT_EQ(read_text(sibling(".bak")), "older backup");
    EXPECT_EQ(read_text(sibling(".bak.1")), "{\"quality\": \"ultra\"}");
}

// Every way the file can be unreadable gives the same: a line, the file
// moved aside (so that the next save cannot overwrite it) and the defaults;
// none of them blocks or is read whole into memory.
TEST_F(Store, AnUnreadableFileOfAnyKindIsMovedAsideWithALine) {
    // Opening a fifo for reading normally waits for a writer, so a store that did not check the
    // file type first would hang here. The last text is valid JSON padded to 1048578 bytes, two
    // over a mebibyte, so its size is the only reason to refuse it.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::string reason;
    } cases[] = {
        {"not_utf8",
         [](const auto& p) { write_text(p, "{\"setupCompleted\": true, \"shortcut\": \"\xff\"}"); },
         "stream did not contain valid UTF-8"},
        {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"over_a_mebibyte", [](const auto& p) { write_text(p, "{}" + std::string(1 << 20, ' ')); },
         "the file is too large"},
    };
    for (const auto& c : cases) {
        // Without this, the backup from the round before would still be there, the new one would
        // take a numbered name, and the last check of the loop would pass on the old file.
        std::filesystem::remove(sibling(".bak"));
        c.make(file());
        testing::internal::CaptureStderr();
        auto store = open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "could not read " + file().string() + ": " + c.reason + "; using defaults\n")
            << c.what;
        EXPECT_EQ(store.prefs(), AppPrefs{}) << c.what;
        EXPECT_FALSE(std::filesystem::exists(file())) << c.what;
        EXPECT_TRUE(std::filesystem::exists(sibling(".bak"))) << c.what;
    }
}

// A save writes out the record, not an edited copy of the old text. A key the record has no field
// for is therefore dropped, while setupCompleted, read at opening, is written back with the new
// shortcut.
TEST_F(Store, UnknownKeysAreGoneAfterTheNextSave) {
    write_text(file(), R"({"setupCompleted": true, "theme": "dark"})");
    auto store = open();
    ASSERT_TRUE(store.set_shortcut("Ctrl+Alt+V"));
    const std::string text = read_text(file());
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(on_disk().shortcut, "Ctrl+Alt+V");
    EXPECT_TRUE(on_disk().setup_completed);
}

TEST_F(Store, SwitchingOffKeepsTheLastOnMode) {
    auto store = open();
    ASSERT_TRUE(store.set_processing_mode(ProcessingMode::AlwaysOn));
    EXPECT_EQ(store.last_on_mode(), ProcessingMode::AlwaysOn);
    // Off must not overwrite last_on_mode, or the mode to return to would be lost, also after a
    // restart.
    ASSERT_TRUE(store.set_processing_mode(ProcessingMode::Off));
    EXPECT_EQ(store.processing_mode(), ProcessingMode::Off);
    EXPECT_EQ(store.last_on_mode(), ProcessingMode::AlwaysOn);
    EXPECT_EQ(on_disk().processing_mode, ProcessingMode::Off);
    EXPECT_EQ(on_disk().last_on_mode, ProcessingMode::AlwaysOn);
}

TEST_F(Store, StoresAndClearsThePreviousDefaultInput) {
    auto store = open();
    ASSERT_TRUE(store.set_previous_default_input(StoredInput{"pulseaudio:mic", "Desk Mic"}));
    EXPECT_EQ(open().previous_default_input(), (StoredInput{"pulseaudio:mic", "Desk Mic"}));
    // Clearing has to reach the file as well, otherwise the next start would bring the old input
    // back.
    ASSERT_TRUE(store.set_previous_default_input(std::nullopt));
    EXPECT_FALSE(open().previous_default_input());
}

TEST_F(Store, AFailedSaveIsReportedAndKeptInMemory) {
    write_text(folder_ / "blocker", "a file where the folder should be");
    // A regular file stands where the parent folder is needed, so the folder cannot be made and
    // the save fails whatever the user's permissions. The new value stays in force for this run
    // even though the caller gets an error.
    AppPrefsStore store(folder_ / "blocker" / "app-prefs.json", login_);
    auto saved = store.set_quality(Quality::Max);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Could not save the preferences: ")) << saved.error();
    EXPECT_EQ(store.quality(), Quality::Max);
}

// The login item is changed before the record is touched. When that fails, the other field of the
// same patch stays at its default of true, login_initialised stays false and no file is written.
TEST_F(Store, AFailedLoginChangeAbortsTheWholePatch) {
    login_->set_error = "the autostart folder is read-only";
    auto store = open();
    auto result = store.update(PrefsPatch{.open_at_login = true, .auto_start_engine = false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not turn on open at login: the autostart folder is read-only");
    EXPECT_TRUE(store.prefs().auto_start_engine);
    EXPECT_FALSE(store.prefs().login_initialised);
    EXPECT_FALSE(std::filesystem::exists(file()));

    auto off = store.update(PrefsPatch{.open_at_login = false});
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().starts_with("Could not turn off open at login: "));
}

TEST_F(Store, APatchSetsWhatItCarriesAndAnswersTheState) {
    auto store = open();
    auto without_login = store.update(PrefsPatch{.start_hidden = false, .setup_completed = true});
    ASSERT_TRUE(without_login) << without_login.error();
    // Only a patch that carries open_at_login calls the login item and sets login_initialised.
    EXPECT_FALSE(store.prefs().login_initialised);
    EXPECT_EQ(login_->set_calls, 0);

    auto with_login = store.update(PrefsPatch{.open_at_login = true});
    ASSERT_TRUE(with_login);
    // The one false is start_hidden from the first patch, which shows that the second left alone
    // what it did not carry.
    EXPECT_EQ(*with_login, (AppPrefsState{true, true, true, false, true, std::nullopt}));
    EXPECT_TRUE(on_disk().login_initialised);
    EXPECT_TRUE(on_disk().setup_completed);
    EXPECT_FALSE(on_disk().start_hidden);
}

TEST_F(Store, TheStateShowsAnUnavailableLoginItemAndTheNote) {
    login_->query_error = "no configuration folder";
    auto store = open();
    store.set_note("Not started automatically. No output device is chosen.");
    auto state = store.state();
    // A login item that cannot be queried reads as off and unsupported; state() still answers
    // instead of failing.
    EXPECT_FALSE(state.open_at_login);
    EXPECT_FALSE(state.open_at_login_supported);
    EXPECT_EQ(state.note, "Not started automatically. No output device is chosen.");
    EXPECT_FALSE(std::filesystem::exists(file()));  // the note is never saved
    store.set_note(std::nullopt);
    EXPECT_FALSE(store.state().note);
}

// When not allowed, the call leaves no trace, so a later start may still apply the default. Once
// allowed, the attempt counts even if it fails: login_initialised is saved, and the next call does
// not try again, so set_calls stays at 1.
TEST_F(Store, TheLoginDefaultIsAppliedOnceAndOnlyWhenAllowed) {
    auto store = open();
    store.apply_login_default(false);
    EXPECT_EQ(login_->set_calls, 0);
    EXPECT_FALSE(std::filesystem::exists(file()));

    login_->set_error = "no desktop session";
    testing::internal::CaptureStderr();
    store.apply_login_default(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not turn on open at login: no desktop session\n");
    EXPECT_TRUE(on_disk().login_initialised);

    store.apply_login_default(true);
    EXPECT_EQ(login_->set_calls, 1);
    EXPECT_EQ(open().prefs().login_initialised, true);
}

TEST_F(Store, WipeDeletesTheFilesAndResetsTheRecord) {
    auto store = open();
    ASSERT_TRUE(store.update(PrefsPatch{.open_at_login = true, .setup_completed = true}));
    write_text(sibling(".tmp"), "partial");
    write_text(sibling(".bak"), "old");
    write_text(sibling(".bak.1"), "newer");
    store.set_note("kept");

    ASSERT_TRUE(store.wipe());
    EXPECT_FALSE(login_->enabled);
    for (auto suffix : {"", ".tmp", ".bak", ".bak.1"})
        EXPECT_FALSE(std::filesystem::exists(sibling(suffix))) << suffix;
    AppPrefs expected;
    // The one field that does not return to its default. It keeps apply_login_default from turning
    // the login item back on in the same run; the file is gone, so this holds in memory only.
    expected.login_initialised = true;
    EXPECT_EQ(store.prefs(), expected);
    // The note is not part of the saved record and outlives the wipe.
    EXPECT_EQ(store.state(), (AppPrefsState{false, true, true, true, false, "kept"}));

    // Nothing there to delete is no error either.
    EXPECT_TRUE(store.wipe());
}

TEST_F(Store, WipeReportsTheFirstFailureAndStillDeletes) {
    auto store = open();
    ASSERT_TRUE(store.set_quality(Quality::Max));
    login_->enabled = true;
    login_->set_error = "busy";
    // A folder with something in it cannot be removed like a plain file, which gives a real
    // deletion failure at the backup's name.
    std::filesystem::create_directories(sibling(".bak") / "not-empty");
    auto wiped = store.wipe();
    ASSERT_FALSE(wiped);
    // Two steps fail here, the login item and the backup, and the earlier one is reported. The
    // steps after it still run: the preferences file is deleted and the quality is back at Eco.
    EXPECT_EQ(wiped.error(), "Could not turn off open at login: busy");
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(store.quality(), Quality::Eco);

    // With the login item working again, the backup's failure is the first one left to report.
    login_->set_error.reset();
    auto second = store.wipe();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("Could not delete " + sibling(".bak").string() + ": "))
        << second.error();
}

TEST_F(Store, SettersFromManyThreadsLeaveAConsistentFile) {
    auto store = open();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(store.set_shortcut("Ctrl+" + std::to_string(t * 100 + i)));
                ASSERT_TRUE(store.set_quality(i % 2 ? Quality::Max : Quality::Eco));
            }
        });
    }
    // Destroying a jthread joins it, so all writes have ended before the comparison. Which value
    // wins depends on scheduling, so the file is compared with memory: they agree only if changing
    // the record and saving it happen as one step, as otherwise an older record could be written
    // last.
    threads.clear();
    EXPECT_EQ(on_disk(), store.prefs());
}

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    bool want;
};

class LaunchedAtLogin : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(LaunchedAtLogin, LooksForTheWholeArgument) {
    EXPECT_EQ(launched_at_login(GetParam().arguments), GetParam().want);
}

// The flag must equal a whole argument, so a value tacked on with = does not count. Its position
// does not matter, and even the first argument is looked at.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LaunchedAtLogin,
    testing::Values(ArgumentsCase{"Nothing", {"/usr/bin/vellumix"}, false},
                    ArgumentsCase{"Flag", {"/usr/bin/vellumix", "--autostart"}, true},
                    ArgumentsCase{"Longer", {"/usr/bin/vellumix", "--autostart=1"}, false},
                    ArgumentsCase{"Later", {"vellumix", "-v", "--autostart", "x"}, true},
                    ArgumentsCase{"ProgramPath", {"--autostart"}, true}, ArgumentsCase{"Empty", {}, false}),
    [](const auto& info) { return info.param.name; });
