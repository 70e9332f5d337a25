/*
 * Checks how settings and presets are named, loaded, saved, listed and deleted on a real file
 * system, with each fixture working in a scratch folder of its own. Name tests compare pure
 * functions with tables, while the file tests write through save_settings, write_atomic or
 * PresetStore and then look at the folder itself, so that leftovers show as well as wrong results.
 * Failures are brought about by replacing the file calls through the seam. That replacement is
 * state shared by the whole process, so a test installs it just before the save under test and
 * puts the system calls back before it asserts.
 */
#include "session/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "session/atomic_write_seam.hpp"
#include "sound_library/testing/fixtures.hpp"
#include "vlmx/text.hpp"

using namespace session::store;
using session::settings::Settings;
namespace fs = std::filesystem;

namespace {

// Writes the bytes exactly as given, with no line feed added, and replaces an existing file. The
// parent folder must already exist, since a stream does not create one.
void put(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Reads in binary mode so that byte counts and line feeds compare exactly. A file that cannot be
// opened gives an empty string, not an error.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Directory iteration has no defined order, so the names are sorted by byte value before they are
// compared. Hidden entries are included, which is how a leftover ".tmp-" file makes an exact
// comparison fail.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string error_text(const SessionError& e) { return e.message(); }

// Gives settings that differ from the defaults in one field, so a test can tell which of several
// saves a file holds.
Settings with_attenuation(float db) {
    Settings s;
    s.attenuation_db = db;
    return s;
}

}  // namespace

// A capital becomes a caret and its small letter and a space becomes a plus, so "My Preset" turns
// into "^my+^preset". Other bytes are escaped one by one with upper-case hex: the two bytes of
// "\xC3\xA9" give "%C3%A9". Names that differ only in case therefore get file names that differ in
// more than case.
TEST(PresetFileName, EscapesEveryByteThatNeedsIt) {
    EXPECT_EQ(file_name("My Preset"), "preset-^my+^preset.json");
    EXPECT_EQ(file_name("a.b"), "preset-a%2Eb.json");
    EXPECT_EQ(file_name("\xC3\xA9"), "preset-%C3%A9.json");
    EXPECT_EQ(file_name("x-_9"), "preset-x-_9.json");
    EXPECT_EQ(file_name(""), "preset-.json");
}

struct DecodeCase {
    const char* name;
    const char* entry;
    // No value means the entry is not a preset file. An empty string is a different answer: the
    // entry is accepted and its name is empty.
    std::optional<std::string> preset;
};
class PresetFileDecode : public testing::TestWithParam<DecodeCase> {};
// Decoding has to be the exact inverse of file_name, so that one name has one file. "%41" would
// decode to "A", but file_name spells that "^a", so the entry is refused; "%2e" fails for its
// lower-case hex digits in the same way.
TEST_P(PresetFileDecode, AcceptsOnlyTheCanonicalSpelling) {
    EXPECT_EQ(decode_file_name(GetParam().entry), GetParam().preset);
}
// The trailing lambda names each case after its first field. GoogleTest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Entries, PresetFileDecode,
                         testing::Values(DecodeCase{"escaped", "preset-^my+^preset.json", "My Preset"},
                                         DecodeCase{"empty", "preset-.json", ""},
                                         DecodeCase{"utf8", "preset-%C3%A9.json", "\xC3\xA9"},
                                         DecodeCase{"lower_hex", "preset-a%2eb.json", std::nullopt},
                                         DecodeCase{"needless_escape", "preset-%41.json", std::nullopt},
                                         DecodeCase{"suffix_case", "preset-x.JSON", std::nullopt},
                                         DecodeCase{"bare_caret", "preset-a^.json", std::nullopt},
                                         DecodeCase{"caret_digit", "preset-^1.json", std::nullopt},
                                         DecodeCase{"short_percent", "preset-%4.json", std::nullopt},
                                         DecodeCase{"upper_letter", "preset-A.json", std::nullopt},
                                         DecodeCase{"bad_utf8", "preset-%C3.json", std::nullopt},
                                         DecodeCase{"other_file", "settings.json", std::nullopt},
                                         DecodeCase{"temporary", ".tmp-12-0", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    std::string text;
    std::string result;  // the trimmed name, or the error text
};
class PresetNameCheck : public testing::TestWithParam<NameCase> {};
TEST_P(PresetNameCheck, TrimsOrGivesTheFirstBrokenRule) {
    const auto result = validate_preset_name(GetParam().text);
    // Success and failure share one expected string, so a name that is wrongly accepted shows up
    // as a mismatch with the error text.
    EXPECT_EQ(result ? *result : error_text(result.error()), GetParam().result);
}
// The order of the rules matters as well: in "a<b\tc" the tab is reported although '<' stands
// before it. Some literals are split in two because a hex escape takes in every hex digit that
// follows; without the split, "\xAE" would swallow the "fd" of "fdp.exe".
INSTANTIATE_TEST_SUITE_P(
    Names, PresetNameCheck,
    testing::Values(
        NameCase{"trimmed", "  Rain  ", "Rain"},
        NameCase{"unicode_space", "\xE2\x80\x83Rain\xC2\xA0", "Rain"},
        NameCase{"blank", "   ", "invalid preset name: the name is empty"},
        NameCase{"dot", ".hidden", "invalid preset name: the name must not start with a dot"},
        NameCase{"64", std::string(64, 'x'), std::string(64, 'x')},
        NameCase{"65", std::string(65, 'x'), "invalid preset name: the name is longer than 64 characters"},
        NameCase{"slash", "a/b", "invalid preset name: the name must not contain '/'"},
        NameCase{"quote", "say \"hi\"", "invalid preset name: the name must not contain '\"'"},
        NameCase{"control_first", "a<b\tc",
                 "invalid preset name: the name contains a control character (U+0009)"},
        // The composed spelling, whichever one was typed.
        NameCase{"decomposed", "Cafe\xCC\x81", "Caf\xC3\xA9"},
        NameCase{"right_to_left_override",
                 "a\xE2\x80\xAE"
                 "fdp.exe",
                 "invalid preset name: the name contains a control character (U+202E)"},
        NameCase{"isolate",
                 "a\xE2\x81\xA6"
                 "b",
                 "invalid preset name: the name contains a control character (U+2066)"},
        NameCase{"byte_order_mark", "\xEF\xBB\xBFRain",
                 "invalid preset name: the name contains a control character (U+FEFF)"},
        NameCase{"invalid_utf8", "Rain\xFF", "invalid preset name: the name is not valid UTF-8"},
        NameCase{"surrogate", "a\xED\xA0\x80", "invalid preset name: the name is not valid UTF-8"},
        NameCase{"c1_control",
                 "a\xC2\x9F"
                 "b",
                 "invalid preset name: the name contains a control character (U+009F)"},
        // 40 two-byte letters escape to 240 bytes and still fit a file name;
        // 64 of them would need 396 and are refused before any write.
        NameCase{"long_fits",
                 [] {
                     // The text is 80 bytes long. Each byte takes three in the file name, and
                     // "preset-" with ".json" adds 12, which makes 252 bytes.
                     std::string s;
                     for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
                     return s;
                 }(),
                 [] {
                     std::string s;
                     for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
                     return s;
                 }()},
        NameCase{"long_too_long",
                 [] {
                     // These are exactly 64 characters though 128 bytes, so the 64 character rule
                     // lets them through and the file name rule is the one that answers: 128 * 3 +
                     // 12 = 396.
                     std::string s;
                     for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
                     return s;
                 }(),
                 "invalid preset name: the name is too long to be stored as a file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, LoadsClampedAndChecksTheVersion) {
    const sound_library::testing::ScratchDir scratch;
    // The name "x" serves only to learn the path of the scratch folder; no file of that name is
    // used.
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const auto path = dir / "settings.json";
    // A missing file is the case that separates the two loaders: this one answers with default
    // settings, load_settings with an Io error.
    const auto missing = load_settings_or_default(path);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, Settings{});
    EXPECT_TRUE(load_settings(path).error().is<SessionError::Io>());

    // An existing but empty file does not count as missing. It reaches the parser and fails there,
    // so damaged settings are not silently replaced by defaults.
    put(path, "");
    EXPECT_EQ(error_text(load_settings_or_default(path).error()),
              "invalid settings JSON: EOF while parsing a value at line 1 column 0");
    put(path, R"({"version":2})");
    EXPECT_EQ(error_text(load_settings(path).error()),
              "unsupported settings version 2 (this build understands version 1)");
    // Version 0 is accepted and comes back as 1, whereas version 2 above is refused.
    put(path, R"({"version":0,"attenuationDb":500})");
    const auto loaded = load_settings(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->version, 1u);
    EXPECT_EQ(loaded->attenuation_db, 100.0f);  // clamped, not refused
    // The lone byte FF can never occur in UTF-8. This is reported as a read error with the path in
    // front, unlike the JSON and version errors, which carry no path.
    put(path, "{\"inputDevice\":\"\xFF\"}");
    EXPECT_EQ(error_text(load_settings(path).error()),
              path.string() + ": stream did not contain valid UTF-8");
}

// What may stand where a settings or preset file is expected: each is refused
// at once (a FIFO without a writer would block a plain open for good), and a
// file over the bound is not read into memory.
TEST(SettingsFile, OnlyARegularFileWithinTheBoundIsRead) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const PresetStore presets(dir / "presets");
    // This save also creates the presets folder, which the cases below need as the parent of
    // whatever they put in the preset's place.
    ASSERT_TRUE(presets.save("Calls", Settings{}).has_value());
    const fs::path settings = dir / "settings.json";
    const fs::path preset = presets.folder() / file_name("Calls");
    // Both loaders go through the same cases. The preset is asked for by name, so its file has to
    // stand exactly where file_name puts it.
    const auto load = [&](const fs::path& place) {
        return place == settings ? load_settings(place) : presets.load("Calls");
    };
    // The oversized file is valid JSON padded with spaces, so its size is the only ground for
    // refusal. The default text has 1276 bytes; with 1048576 - 1000 spaces that makes 1048852,
    // just 276 over a mebibyte.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string error;
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
        {"over_a_mebibyte",
         [](const fs::path& p) { put(p, *Settings{}.to_json() + std::string((1 << 20) - 1000, ' ')); },
         "the file is too large"},
    };
    for (const auto& place : {settings, preset}) {
        for (const auto& c : cases) {
            // Clears whatever the previous case left, be it a file, a FIFO or a folder; mkfifo and
            // create_directory need the name to be free. On the preset's first round it removes
            // the saved preset itself.
            fs::remove_all(place);
            c.make(place);
            const auto loaded = load(place);
            ASSERT_FALSE(loaded.has_value()) << c.what;
            EXPECT_EQ(error_text(loaded.error()), place.string() + ": " + c.error) << c.what;
        }
        fs::remove_all(place);
    }
}

TEST(SettingsFile, SavesTheTextWithOneLineFeedOwnerOnly) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const auto path = dir / "a" / "b" / "settings.json";
    ASSERT_TRUE(save_settings(path, Settings{}).has_value());
    EXPECT_EQ(contents(path), *Settings{}.to_json() + "\n");
    // Pins the length of the default text including the final line feed, so a change in the fields
    // or their formatting is noticed here.
    EXPECT_EQ(contents(path).size(), 1277u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. 0600 means that the owner alone
    // may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The folders it had to make are private whatever the umask.
    for (const auto& folder : {dir / "a", dir / "a" / "b"}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    // The second save replaces an existing file, and the listing below shows that no temporary
    // name remains beside it.
    ASSERT_TRUE(save_settings(path, with_attenuation(20.0f)).has_value());
    EXPECT_EQ(load_settings(path)->attenuation_db, 20.0f);
    EXPECT_EQ(folder_names(dir / "a" / "b"), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, RelativeTargetCreatesItsFolders) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failing ASSERT leaves the test at once and later tests would then run
    // in the scratch folder.
    fs::current_path(dir);
    const auto written = write_atomic("a/b/c.json", std::string_view("x"));
    fs::current_path(cwd);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(contents(dir / "a/b/c.json"), "x");
}

// Each step of write_atomic failing in turn: the old file stays and no
// temporary file is left behind.
struct FailCase {
    const char* name;
    // The replaced calls in the order open, write, fsync, rename. Each case swaps one and keeps
    // the system's own for the others, so the steps before the failing one really happen.
    seam::FileCalls calls;
    const char* error;
};
class AtomicWriteFailure : public testing::TestWithParam<FailCase> {
protected:
    // Restores the system calls even when the test body ends early, so a failing replacement
    // cannot reach the next test.
    void TearDown() override { seam::set_file_calls(seam::system_calls()); }
};
TEST_P(AtomicWriteFailure, LeavesTheOldFileAndNoTemporary) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const auto path = dir / "settings.json";
    ASSERT_TRUE(save_settings(path, Settings{}).has_value());
    // Installed only after the first save, which has to succeed: it provides the old file whose
    // survival is checked below.
    seam::set_file_calls(GetParam().calls);
    const auto result = save_settings(path, with_attenuation(10.0f));
    seam::set_file_calls(seam::system_calls());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_text(result.error()), path.string() + ": " + GetParam().error);
    EXPECT_EQ(contents(path), *Settings{}.to_json() + "\n");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"settings.json"});
}
// The expected texts come from the errno that each replacement sets. The write that returns 0 sets
// none, and it has to end in an error of its own, since trying again without progress would loop
// forever.
INSTANTIATE_TEST_SUITE_P(
    Steps, AtomicWriteFailure,
    testing::Values(
        FailCase{"open",
                 {[](const char*, int, mode_t) {
                      errno = EACCES;
                      return -1;
                  },
                  seam::system_calls().write, seam::system_calls().fsync, seam::system_calls().rename},
                 "Permission denied"},
        FailCase{"write",
                 {seam::system_calls().open,
                  [](int, const void*, std::size_t) -> ssize_t {
                      errno = ENOSPC;
                      return -1;
                  },
                  seam::system_calls().fsync, seam::system_calls().rename},
                 "No space left on device"},
        FailCase{"write_nothing",
                 {seam::system_calls().open, [](int, const void*, std::size_t) -> ssize_t { return 0; },
                  seam::system_calls().fsync, seam::system_calls().rename},
                 "failed to write whole buffer"},
        FailCase{"short_writes_then_failure",
                 {seam::system_calls().open,
                  [](int fd, const void* data, std::size_t size) -> ssize_t {
                      // The count outlives the call, so the first three writes store up to 100
                      // bytes each and the fourth fails. The failure thus meets a temporary file
                      // that is already partly written. The remainder keeps this pattern when the
                      // test is repeated in one process.
                      static int calls = 0;
                      if (++calls % 4 == 0) {
                          errno = EIO;
                          return -1;
                      }
                      return ::write(fd, data, std::min<std::size_t>(size, 100));
                  },
                  seam::system_calls().fsync, seam::system_calls().rename},
                 "Input/output error"},
        FailCase{"fsync",
                 {seam::system_calls().open, seam::system_calls().write,
                  [](int) {
                      // A failed fsync has to fail the save although all the bytes were written;
                      // the rename must not follow, or the old file would be lost.
                      errno = EIO;
                      return -1;
                  },
                  seam::system_calls().rename},
                 "Input/output error"},
        FailCase{"rename",
                 {seam::system_calls().open, seam::system_calls().write, seam::system_calls().fsync,
                  [](const char*, const char*) {
                      // By this step the temporary file is complete, so removing it is all that is
                      // left to do.
                      errno = EXDEV;
                      return -1;
                  }},
                 "Invalid cross-device link"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, InterruptedCallsAreRetried) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    seam::set_file_calls({[](const char* path, int flags, mode_t mode) {
                              static bool interrupted = false;
                              // std::exchange returns the old value while setting the flag, so
                              // only the first call is interrupted and later ones go to the
                              // system.
                              if (!std::exchange(interrupted, true)) {
                                  errno = EINTR;
                                  return -1;
                              }
                              return ::open(path, flags, mode);
                          },
                          [](int fd, const void* data, std::size_t size) -> ssize_t {
                              static bool interrupted = false;
                              if (!std::exchange(interrupted, true)) {
                                  errno = EINTR;
                                  return -1;
                              }
                              return ::write(fd, data, size);
                          },
                          seam::system_calls().fsync, seam::system_calls().rename});
    const auto result = save_settings(dir / "s.json", Settings{});
    seam::set_file_calls(seam::system_calls());
    EXPECT_TRUE(result.has_value());
    // Comparing the loaded settings shows that the retried write neither lost nor repeated bytes.
    EXPECT_EQ(load_settings(dir / "s.json"), Settings{});
}

TEST(SettingsFile, NeverWritesThroughAPlantedTemporaryName) {
    // A link waiting under the next temporary names must neither be
    // followed nor stop the save.
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const auto victim = dir / "victim";
    put(victim, "keep");
    ASSERT_TRUE(save_settings(dir / "s.json", Settings{}).has_value());
    // Creating a link fails when its name is taken, so the earlier save must have left no
    // temporary file behind.
    for (const auto& name : folder_names(dir)) ASSERT_FALSE(name.starts_with(".tmp-"));
    // Names are ".tmp-PID-N" with a process-wide counter N: plant links
    // under far more numbers than this process has used.
    for (int n = 0; n < 4096; ++n) {
        fs::create_symlink(victim, dir / fmt::format(".tmp-{}-{}", ::getpid(), n));
    }
    const auto result = save_settings(dir / "s.json", with_attenuation(5.0f));
    // With all the names it tries already taken, the save gives up with "File exists". The link
    // target and the earlier settings both stay as they were.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_text(result.error()), (dir / "s.json").string() + ": File exists");
    EXPECT_EQ(contents(victim), "keep");
    EXPECT_EQ(load_settings(dir / "s.json"), Settings{});
}

TEST(PresetStore, ListsSortedAndFindsInAnyCase) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const PresetStore store(dir / "presets");
    EXPECT_EQ(store.list(), std::vector<std::string>{});  // no folder yet: nothing, and nothing created
    EXPECT_FALSE(fs::exists(dir / "presets"));
    for (const char* name : {"beta", "Alpha", "\xC3\x89t\xC3\xA9"}) ASSERT_TRUE(store.save(name, Settings{}));
    // A second spelling of one name cannot be saved (it renames); plant it.
    put(dir / "presets" / file_name("alpha"), *Settings{}.to_json());
    // Neither this entry nor the next two is a canonical preset file name, so the listing passes
    // over them without an error.
    put(dir / "presets" / "preset-a%2eb.json", "{}");
    put(dir / "presets" / "preset-x.JSON", "{}");
    put(dir / "presets" / "notes.txt", "");
    EXPECT_EQ(store.list(), (std::vector<std::string>{"Alpha", "alpha", "beta", "\xC3\x89t\xC3\xA9"}));
    // Both "Alpha" and "alpha" match here; the one that comes first in the list is returned.
    EXPECT_EQ(store.find("ALPHA").value(), std::optional<std::string>("Alpha"));
    // Case is ignored beyond ASCII too: "\xC3\xA9" and "\xC3\x89" are the small and capital forms
    // of one letter.
    EXPECT_EQ(store.find("\xC3\xA9T\xC3\x89").value(), std::optional<std::string>("\xC3\x89t\xC3\xA9"));
    // Finding nothing is a successful result holding an empty optional, not an error.
    EXPECT_EQ(store.find("gamma").value(), std::optional<std::string>());
}

TEST(PresetStore, OpeningSweepsTheTemporariesOfInterruptedSaves) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path() / "presets";
    fs::create_directories(dir);
    // A process id that surely no longer runs: a child that has ended.
    const pid_t child = ::fork();
    // _exit ends the child without running exit handlers or flushing buffers copied from the
    // parent, which could print test output twice.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Until it is waited for, an ended child still holds its process id and would look alive.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string ours = fmt::format(".tmp-{}-", ::getpid());
    put(dir / fmt::format(".tmp-{}-3", child), "killed between writing and renaming");
    put(dir / (ours + "100"), "a save of this process in flight");
    put(dir / (ours + "101"), "written two hours ago");
    // An age of two hours is enough for a temporary file to be swept even though its process, this
    // one, is still running. The file numbered 100 is new and has to stay.
    fs::last_write_time(dir / (ours + "101"), fs::file_time_type::clock::now() - std::chrono::hours(2));
    // These lack the form of two numbers: the first has no digits, the second a number too many,
    // the third no process id. The sweep has to leave them alone.
    for (const char* other : {".tmp-notes", ".tmp-1-2-3", ".tmp--4"}) put(dir / other, "not ours");
    put(dir / file_name("Rain"), *Settings{}.to_json());

    // The constructor does the sweeping, so the files have to be in place before this line.
    const PresetStore store(dir);
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{".tmp--4", ".tmp-1-2-3", ours + "100",
                                                           ".tmp-notes", "preset-^rain.json"}));
    EXPECT_EQ(store.list(), std::vector<std::string>{"Rain"});
}

TEST(PresetStore, SaveLoadRenameAndDelete) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const PresetStore store(dir / "presets");
    ASSERT_TRUE(store.save("  Rain ", with_attenuation(30.0f)).has_value());
    EXPECT_EQ(folder_names(store.folder()), std::vector<std::string>{"preset-^rain.json"});
    EXPECT_EQ(contents(store.folder() / "preset-^rain.json"), *with_attenuation(30.0f).to_json() + "\n");
    EXPECT_EQ(store.load("RAIN")->attenuation_db, 30.0f);

    // Saving under the same spelling overwrites the one file and adds no second.
    ASSERT_TRUE(store.save("Rain", with_attenuation(40.0f)).has_value());
    EXPECT_EQ(folder_names(store.folder()), std::vector<std::string>{"preset-^rain.json"});
    // A case-only rename ends with one file under the new spelling.
    ASSERT_TRUE(store.save("rain", with_attenuation(50.0f)).has_value());
    EXPECT_EQ(folder_names(store.folder()), std::vector<std::string>{"preset-rain.json"});
    EXPECT_EQ(store.list(), std::vector<std::string>{"rain"});
    EXPECT_EQ(store.load("Rain")->attenuation_db, 50.0f);

    Settings future;
    // Saving refuses a version it does not know, while the out-of-range attenuation below is
    // accepted and comes back as 100.
    future.version = 2;
    EXPECT_TRUE(store.save("x", future).error().is<SessionError::UnsupportedVersion>());
    Settings wild = with_attenuation(900.0f);
    ASSERT_TRUE(store.save("Wild", wild).has_value());
    EXPECT_EQ(store.load("wild")->attenuation_db, 100.0f);

    EXPECT_EQ(error_text(store.load("Evening").error()), "no preset named \"Evening\"");
    // The message quotes the trimmed name. The next check shows that a name breaking a rule is
    // reported as invalid, not as missing.
    EXPECT_EQ(error_text(store.remove("  Evening ").error()), "no preset named \"Evening\"");
    EXPECT_EQ(error_text(store.remove("a:b").error()), "invalid preset name: the name must not contain ':'");
    std::string long_name;
    for (int i = 0; i < 40; ++i) long_name += "\xC3\x89";  // É, escaped to 240 bytes
    ASSERT_TRUE(store.save(long_name, Settings{}).has_value());
    EXPECT_EQ(store.find(vlmx::to_lower(long_name)).value(), std::optional<std::string>(long_name));
    // Removed again so that the final listing holds just the presets the last checks are about.
    ASSERT_TRUE(store.remove(long_name).has_value());

    ASSERT_TRUE(store.remove("RAIN").has_value());
    EXPECT_EQ(store.list(), std::vector<std::string>{"Wild"});
}

TEST(PresetStore, FailingWriteKeepsTheOldSpelling) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const PresetStore store(dir / "presets");
    ASSERT_TRUE(store.save("Rain", Settings{}).has_value());
    auto calls = seam::system_calls();
    // Only the rename fails, so the new spelling is fully written to a temporary file but never
    // gets its final name. The old spelling must not be deleted before that has succeeded, or the
    // preset would be lost.
    calls.rename = [](const char*, const char*) {
        errno = EIO;
        return -1;
    };
    seam::set_file_calls(calls);
    const auto result = store.save("rain", Settings{});
    seam::set_file_calls(seam::system_calls());
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(folder_names(store.folder()), std::vector<std::string>{"preset-^rain.json"});
}

TEST(PresetStore, ComposedAndDecomposedSpellingsAreOnePreset) {
    const sound_library::testing::ScratchDir scratch;
    const PresetStore store(fs::path(scratch.file("x")).parent_path() / "presets");
    ASSERT_TRUE(store.save("Cafe\xCC\x81", with_attenuation(10.0f)).has_value());
    // The composed capital matches the decomposed small letter saved above, so this replaces that
    // preset and its spelling is the one kept.
    ASSERT_TRUE(store.save("CAF\xC3\x89", with_attenuation(20.0f)).has_value());
    EXPECT_EQ(*store.list(), std::vector<std::string>{"CAF\xC3\x89"});
    EXPECT_EQ(store.load("cafe\xCC\x81")->attenuation_db, 20.0f);
    // A file written before names were normalised is still found and replaced.
    ASSERT_TRUE(write_atomic(store.folder() / file_name("Tea\xCC\x81"), *Settings{}.to_json()).has_value());
    ASSERT_TRUE(store.save("Te\xC3\xA1", with_attenuation(30.0f)).has_value());
    EXPECT_EQ(*store.list(), (std::vector<std::string>{"CAF\xC3\x89", "Te\xC3\xA1"}));
}

TEST(PresetStore, EmptyNameFileListsButDoesNotLoad) {
    const sound_library::testing::ScratchDir scratch;
    const fs::path dir = fs::path(scratch.file("x")).parent_path();
    const PresetStore store(dir);
    // The name decodes to an empty string, so the file is listed. Loading checks the name first
    // and fails on the empty name without getting as far as the file's content.
    put(dir / "preset-.json", "{}");
    EXPECT_EQ(store.list(), std::vector<std::string>{""});
    EXPECT_EQ(error_text(store.load("").error()), "invalid preset name: the name is empty");
}
