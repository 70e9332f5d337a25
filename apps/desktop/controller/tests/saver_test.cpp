// The settings saver: at most one write per interval, a change after a quiet
// spell at once, flush at once, nothing after shutdown; and the load rules of
// a controller's first moments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "controller/core/saver.hpp"
#include "controller/core/threads.hpp"
#include "controller_fixture.hpp"
#include "session/atomic_write_seam.hpp"
#include "session/store.hpp"

namespace {

using namespace controller_test;
using session::settings::Settings;

// Makes every write of the settings file fail with ENOSPC while full() is
// set; the real calls are back when it goes out of scope.
class FullDisk {
public:
    // The write hook captures nothing, so the flag it reads has to be static. Two of these objects
    // alive at once would share that flag, and the first to go would bring back the real calls for
    // both.
    explicit FullDisk(bool full) {
        full_ = full;
        auto calls = session::store::seam::system_calls();
        // Fails the way write(2) does, with errno set and -1 returned. The tests below look for
        // the system's text for ENOSPC, "No space left on device", so the errno has to travel up
        // to the saver's message.
        calls.write = [](int fd, const void* data, std::size_t size) -> ssize_t {
            if (full_) {
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, size);
        };
        session::store::seam::set_file_calls(calls);
    }
    ~FullDisk() { session::store::seam::set_file_calls(session::store::seam::system_calls()); }
    void set(bool full) { full_ = full; }

private:
    // Atomic because a test flips it on its own thread while the saver's thread may be inside the
    // write hook.
    static inline std::atomic<bool> full_{false};
};

// Runs a real saver thread against a manual clock with an interval of 500 ms. Saver time moves
// only when a test advances the clock, while the short real sleeps give the thread a chance to
// make a write it should not make.
class SaverTest : public testing::Test {
protected:
    void SetUp() override {
        saver = std::make_shared<controller::Saver>(dir.path() / "settings.json", clock, 500ms, nullptr);
        // The thread gets its own copy of the shared pointer, so the saver stays alive until run()
        // returns even if the fixture is gone by then.
        ASSERT_TRUE(controller::start_detached("vlmx-saver", [s = saver] { s->run(); }));
    }
    void TearDown() override {
        // The thread is detached and nothing here joins it. The saver is ended before the clock is
        // released, so a thread let go by the clock finds no more writing to do. One test has
        // already called shut_down() by now, so a second call must do no harm.
        saver->shut_down();
        clock->release();
    }
    // A file that cannot be loaded gives -1, a value no test stores. The comparison then fails
    // with a readable number instead of an empty optional being dereferenced.
    float stored_attenuation() {
        auto s = session::store::load_settings(dir.path() / "settings.json");
        return s ? s->attenuation_db : -1.0f;
    }
    static Settings with_attenuation(float db) {
        Settings s;
        s.attenuation_db = db;
        return s;
    }

    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<controller::Saver> saver;
};

// The interval counts from the first write, not from the latest edit. The write of 1 comes at 0
// ms, the edits 2 to 21 at 10 to 200 ms, nothing is written at 499 ms, and at 501 ms one write
// stores 21. Counting from the last edit would have held it back until 700 ms.
TEST_F(SaverTest, GathersABurstIntoOneWriteAnIntervalAfterTheFirst) {
    saver->mark(with_attenuation(1.0f));
    ASSERT_TRUE(eventually([&] { return saver->writes() == 1; }));
    EXPECT_EQ(stored_attenuation(), 1.0f);
    // Twenty more edits within 200 ms.
    for (int i = 2; i <= 21; ++i) {
        clock->advance(10ms);
        saver->mark(with_attenuation(static_cast<float>(i)));
    }
    // The clock may move on only once the saver thread is asleep on it, so that the step to 499 ms
    // is measured against a wait that has begun.
    ASSERT_TRUE(clock->wait_sleeper());
    // That nothing happens cannot be polled for, so the test gives the thread 20 ms of real time
    // and then checks that the count stood still.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(saver->writes(), 1u);
    clock->advance(299ms);  // 499 ms after the first write
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(saver->writes(), 1u);
    clock->advance(2ms);
    ASSERT_TRUE(eventually([&] { return saver->writes() == 2; }));
    EXPECT_EQ(stored_attenuation(), 21.0f);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(saver->writes(), 2u);
}

TEST_F(SaverTest, FlushWritesAtOnceAndShutdownEndsWriting) {
    saver->mark(with_attenuation(1.0f));
    ASSERT_TRUE(eventually([&] { return saver->writes() == 1; }));
    // The clock stands still after the first write, so this change is inside the interval and only
    // flush() can write it. The count is read without polling because flush() has to be finished
    // with the write when it returns.
    saver->mark(with_attenuation(2.0f));
    saver->flush();
    EXPECT_EQ(saver->writes(), 2u);
    EXPECT_EQ(stored_attenuation(), 2.0f);
    saver->flush();  // nothing pending
    EXPECT_EQ(saver->writes(), 2u);

    // Both ways to a write are tried after the shutdown, a new change and a flush, and the file
    // still holds 2.
    saver->shut_down();
    saver->mark(with_attenuation(3.0f));
    saver->flush();
    EXPECT_EQ(stored_attenuation(), 2.0f);
}

TEST_F(SaverTest, WritesTheRoomRoleAsNoneAndTheFileAsPrivate) {
    auto s = with_attenuation(4.0f);
    s.room.role = session::room_settings::RoomRoleSetting::Member;
    saver->mark(s);
    // The saver thread may pick up the change before flush() does. Either way the file must be
    // complete once flush() returns.
    saver->flush();
    auto stored = session::store::load_settings(dir.path() / "settings.json");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->room.role, session::room_settings::RoomRoleSetting::None);
    struct stat st {};
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group and others.
    ASSERT_EQ(::stat((dir.path() / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A full disk: the failed write stays pending and is tried again an interval
// later until it succeeds; meanwhile the saver says why it is not saved.
TEST_F(SaverTest, RetriesAFailedWriteUntilItSucceeds) {
    // Set up before the first mark(), so that the very first write already fails.
    FullDisk disk(true);
    std::atomic<int> changes{0};
    saver->on_failure_change([&] { ++changes; });
    testing::internal::CaptureStderr();

    saver->mark(with_attenuation(7.0f));
    // writes() counts attempts, so a failed write raises it too. That is how the test can follow
    // the retries.
    ASSERT_TRUE(eventually([&] { return saver->writes() == 1; }));
    const std::string why = (dir.path() / "settings.json").string() + ": No space left on device";
    EXPECT_EQ(saver->failure(), why);
    EXPECT_EQ(changes, 1);
    clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return saver->writes() == 2; }));
    EXPECT_EQ(saver->failure(), why);
    EXPECT_EQ(changes, 1);  // still failing: nothing new to say
    // Two attempts have failed by now but only one line is printed, since the message belongs to
    // the change into failure and not to each attempt.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not save the settings: " + why + "\n");

    disk.set(false);
    clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return saver->writes() == 3; }));
    EXPECT_EQ(stored_attenuation(), 7.0f);
    EXPECT_EQ(saver->failure(), std::nullopt);
    // The callback runs when the failure appears and again when it clears, which makes two calls
    // for three attempts.
    ASSERT_TRUE(eventually([&] { return changes == 2; }));
    // One more interval without a write shows that the successful retry also took the change off
    // the pending list.
    clock->advance(500ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(saver->writes(), 3u);
    // The callback refers to a local counter that is gone when the test body ends, while the saver
    // lives on until TearDown. It has to be taken out first.
    saver->on_failure_change(nullptr);
}

class LoadRules : public ControllerFixture {};

// The page learns that the settings are not on the disk, and again once a
// retry has put them there: the change itself was answered as applied.
TEST_F(LoadRules, ASaveThatFailsIsShownUntilARetrySucceeds) {
    auto c = make();
    // Declared after the controller pointer, so it is destroyed first and the real calls are back
    // before that pointer lets go.
    FullDisk disk(true);
    auto settings = current(*c);
    settings.attenuation_db = 42.0f;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c->update_settings(settings).has_value());
    // False both before any app state was published and after one without the error. The wait for
    // true must therefore come first, or the later wait for false would prove nothing.
    const auto shown = [&] {
        const auto last = sink->last_app_state();
        return last && last->settings_not_saved.has_value();
    };
    ASSERT_TRUE(eventually(shown));
    EXPECT_TRUE(sink->last_app_state()->settings_not_saved->ends_with(": No space left on device"));
    EXPECT_EQ(c->app_state().settings_not_saved, sink->last_app_state()->settings_not_saved);
    disk.set(false);
    ASSERT_TRUE(eventually([&] { return !shown(); }, 5s));
    // Only one capture of stderr can be open at a time in googletest, so it is closed here
    // although its text is not looked at.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(session::store::load_settings(dir.path() / "settings.json")->attenuation_db, 42.0f);
}

// Whatever made settings.json unreadable, the controller starts at once on
// the defaults; the first unreadable file is kept as .bak and the latest as
// .bak.1, never more.
TEST_F(LoadRules, UnreadableFilesAreKeptTheOldestAndTheLatest) {
    const auto path = dir.path() / "settings.json";
    // The cases run in this order in one directory, and the checks after the loop depend on it.
    // The broken JSON goes to .bak and stays there, the FIFO goes to .bak.1, and the file of
    // 1,048,577 bytes, one more than 1 MiB, then replaces the FIFO. Opening a FIFO to read can
    // block until a writer comes, so that case also shows that the start does not hang.
    const std::pair<std::function<void()>, std::string> unreadable[] = {
        {[&] { std::ofstream(path) << "{ not json"; },
         "invalid settings JSON: key must be a string at line 1 column 3"},
        {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {[&] { std::ofstream(path) << std::string((1 << 20) + 1, ' '); }, "the file is too large"},
    };
    for (const auto& [make_unreadable, why] : unreadable) {
        // The round before may have left a settings file with the defaults, and mkfifo fails when
        // the path exists.
        std::filesystem::remove(path);
        make_unreadable();
        testing::internal::CaptureStderr();
        auto c = make();
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "could not read " + path.string() + ": " + why + "; using defaults\n");
        EXPECT_EQ(current(*c), Settings{});
        // Ends this controller's saving, so it cannot write over the unreadable file of the next
        // round.
        c->shutdown();
    }
    std::ifstream first(path.string() + ".bak");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "{ not json");
    EXPECT_EQ(std::filesystem::file_size(path.string() + ".bak.1"), (1u << 20) + 1);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".bak.2"));
}

TEST_F(LoadRules, AnUnreadableFileIsSetAsideAndTheDefaultsAreWritten) {
    const auto path = dir.path() / "settings.json";
    std::ofstream(path) << "{ not json";
    testing::internal::CaptureStderr();
    auto c = make();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("could not read " + path.string() + ": ")) << err;
    EXPECT_TRUE(err.ends_with("; using defaults\n")) << err;
    EXPECT_TRUE(std::filesystem::exists(path.string() + ".bak"));
    EXPECT_EQ(current(*c), Settings{});
    // The unreadable file was moved away, so the path exists again only when the saver's thread
    // has written the defaults. That happens some time after make() returns.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    EXPECT_EQ(session::store::load_settings(path), Settings{});
}

// The stored model, echo cancellation and room role are replaced on load, while the attenuation of
// 33 passes through untouched. Presets get the same treatment.
TEST_F(LoadRules, TheProductSwitchesAreEnforcedAndSaved) {
    const auto path = dir.path() / "settings.json";
    Settings s;
    s.model = session::settings::Model::LowLatency;
    s.echo_cancellation.enabled = true;
    s.room.role = session::room_settings::RoomRoleSetting::Host;
    s.attenuation_db = 33.0f;
    ASSERT_TRUE(session::store::save_settings(path, s));
    Settings preset;
    preset.model = session::settings::Model::LowLatency;
    ASSERT_TRUE(session::store::PresetStore(dir.path() / "presets").save("Fast", preset));

    auto c = make();
    const auto loaded = current(*c);
    EXPECT_EQ(loaded.model, session::settings::Model::Standard);
    EXPECT_FALSE(loaded.echo_cancellation.enabled);
    EXPECT_EQ(loaded.room.role, session::room_settings::RoomRoleSetting::None);
    EXPECT_EQ(loaded.attenuation_db, 33.0f);
    EXPECT_EQ(c->app_state().presets, (std::vector<std::string>{"Fast"}));
    // Read through a separate store, so this checks the preset file itself and not what the
    // controller holds in memory.
    EXPECT_EQ(session::store::PresetStore(dir.path() / "presets").load("Fast")->model,
              session::settings::Model::Standard);
    // The file was there from the start, so waiting for it to exist would not be enough; the
    // corrected values have to arrive in it.
    ASSERT_TRUE(eventually([&] {
        auto on_disk = session::store::load_settings(path);
        return on_disk && on_disk->model == session::settings::Model::Standard &&
               !on_disk->echo_cancellation.enabled;
    }));
    // A readable file with values that are not allowed is corrected in place and not treated as
    // unreadable, so no backup is made.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".bak"));
}

}  // namespace

namespace {

using namespace controller_test;

class FirstLaunch : public ControllerFixture {};

TEST_F(FirstLaunch, WritesTheDefaultsAndAfterShutdownNothingMore) {
    const auto path = dir.path() / "settings.json";
    auto c = make();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    EXPECT_EQ(session::store::load_settings(path), session::settings::Settings{});
    // A missing file is an ordinary first start, with nothing to set aside.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".bak"));

    auto settings = current(*c);
    settings.attenuation_db = 12.0f;
    ASSERT_TRUE(c->update_settings(settings));
    c->shutdown();  // flushes the change
    EXPECT_EQ(session::store::load_settings(path)->attenuation_db, 12.0f);
    settings.attenuation_db = 13.0f;
    // After the shutdown a change is still accepted in memory, but even an explicit flush leaves
    // 12 on the disk.
    ASSERT_TRUE(c->update_settings(settings));
    c->saver().flush();
    EXPECT_EQ(session::store::load_settings(path)->attenuation_db, 12.0f);
}

}  // namespace
