/*
 * Pins how preferences are written to file text, read back, shown as a state and changed by a
 * patch. Whole records are compared, so a field that a case does not mention must still hold its
 * default. Two parameterised suites carry the reading rules: one lists texts that load together
 * with the record they give, the other lists texts that are refused together with the start of
 * their message. File errors must name a line and column, while a patch value of the wrong type is
 * reported without a place.
 */
#include "records/prefs_json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace prefs;

namespace {

// The file is compared byte for byte: two spaces of indentation, this key order, an explicit null
// for the absent input and no line break after the closing brace.
constexpr std::string_view default_file =
    "{\n"
    "  \"loginInitialised\": false,\n"
    "  \"autoStartEngine\": true,\n"
    "  \"startHidden\": true,\n"
    "  \"setupCompleted\": false,\n"
    "  \"previousDefaultInput\": null,\n"
    "  \"processingMode\": \"automatic\",\n"
    "  \"lastOnMode\": \"automatic\",\n"
    "  \"quality\": \"eco\",\n"
    "  \"shortcut\": \"Alt+Cmd+M\"\n"
    "}";

}  // namespace

TEST(PrefsFile, DefaultsHaveTheExactFileText) {
    auto text = to_file_text(AppPrefs{});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, default_file);
}

TEST(PrefsFile, EveryFieldSurvivesWriteAndRead) {
    // Every field is set to something other than its default, so one that is lost in writing or
    // reading comes back as the default and fails the final comparison.
    AppPrefs record;
    record.login_initialised = true;
    record.auto_start_engine = false;
    record.start_hidden = false;
    record.setup_completed = true;
    record.previous_default_input = StoredInput{"pulseaudio:alsa_input.usb", "USB \"Desk\" Mic ü"};
    record.processing_mode = ProcessingMode::Off;
    record.last_on_mode = ProcessingMode::AlwaysOn;
    record.quality = Quality::Max;
    record.shortcut = " Ctrl+Alt+K ";
    auto text = to_file_text(record);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("  \"previousDefaultInput\": {\n"
                         "    \"uid\": \"pulseaudio:alsa_input.usb\",\n"
                         "    \"name\": \"USB \\\"Desk\\\" Mic ü\"\n"
                         "  },\n"),
              std::string::npos)
        << *text;
    auto back = from_file_text(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
}

TEST(PrefsFile, TextThatIsNotUtf8CannotBeWritten) {
    AppPrefs record;
    // The byte 0xff occurs nowhere in valid UTF-8, so writing has to give an error rather than a
    // damaged file.
    record.shortcut = "\xff";
    auto text = to_file_text(record);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("invalid UTF-8 byte")) << text.error();
}

struct LoadCase {
    const char* name;
    std::string text;
    AppPrefs want;
};

// Starts from the defaults and applies one change, so a case states only what its text should
// alter.
AppPrefs with(auto change) {
    AppPrefs record;
    change(record);
    return record;
}

class PrefsLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(PrefsLoad, AppliesTheLoadRules) {
    auto record = from_file_text(GetParam().text);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(*record, GetParam().want);
}

// A text without `setupCompleted` loads as set up although the record's own default is false. That
// is why every case but the empty object names the key: otherwise its expected record would differ
// in that field too.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrefsLoad,
    testing::Values(
        LoadCase{"EmptyObjectCountsAsSetUp", "{}", with([](AppPrefs& r) { r.setup_completed = true; })},
        LoadCase{"SetupNotCompleted", " {\"setupCompleted\": false}\n\t", AppPrefs{}},
        LoadCase{"LastOnModeOffBecomesAutomatic",
                 R"({"setupCompleted": false, "processingMode": "off", "lastOnMode": "off"})",
                 with([](AppPrefs& r) { r.processing_mode = ProcessingMode::Off; })},
        LoadCase{"BlankShortcutBecomesTheDefault", R"({"setupCompleted": false, "shortcut": "   "})",
                 AppPrefs{}},
        LoadCase{"ShortcutKeepsItsSpaces", R"({"setupCompleted": false, "shortcut": "  Ctrl+K "})",
                 with([](AppPrefs& r) { r.shortcut = "  Ctrl+K "; })},
        LoadCase{"UnknownKeysAreSkipped",
                 R"({"setupCompleted": false, "theme": {"deep": [[[1, 2.5, null]]]}, "x": "y"})", AppPrefs{}},
        LoadCase{"NullInput", R"({"setupCompleted": false, "previousDefaultInput": null})", AppPrefs{}},
        LoadCase{"InputWithExtraKey",
                 R"({"setupCompleted": true, "previousDefaultInput": {"name": "Mic", "uid": "u", "x": 1}})",
                 with([](AppPrefs& r) {
                     r.setup_completed = true;
                     // The text gives `name` before `uid` and adds `x`: members are matched by
                     // key, not by order, and the extra one is dropped.
                     r.previous_default_input = StoredInput{"u", "Mic"};
                 })}),
    [](const auto& info) { return info.param.name; });

// Only the start of the message is held, which leaves the exact position, and the library's own
// wording after "parse error", open unless a case spells them out.
struct BadCase {
    const char* name;
    std::string text;
    std::string error_start;
};

class PrefsLoadError : public testing::TestWithParam<BadCase> {};

TEST_P(PrefsLoadError, RefusesTheWholeFileWithAPosition) {
    auto record = from_file_text(GetParam().text);
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().starts_with(GetParam().error_start)) << record.error();
    EXPECT_NE(record.error().find("line "), std::string::npos) << record.error();
    EXPECT_NE(record.error().find("column "), std::string::npos) << record.error();
}

// The overflow column counts two spaces, six characters of quoted key, a colon, a space and the
// five of `1e400`, which makes 15. In the deep case 34 characters stand before the first bracket,
// so column 161 is the 127th bracket, the 128th open level with the outer object.
INSTANTIATE_TEST_SUITE_P(
    Texts, PrefsLoadError,
    testing::Values(
        BadCase{"Empty", "", "parse error"}, BadCase{"OnlyWhiteSpace", "  \n ", "parse error"},
        BadCase{"TrailingText", "{} x", "parse error"},
        BadCase{"UnknownQuality", "{\n  \"quality\": \"ultra\"\n}", "unknown variant `ultra`"},
        BadCase{"UnknownMode", R"({"processingMode": "sometimes"})", "unknown variant `sometimes`"},
        BadCase{"WrongType", R"({"startHidden": "yes"})", "invalid type: string, expected a boolean"},
        BadCase{"DuplicateKey", "{\"quality\": \"eco\",\n \"quality\": \"max\"}",
                "duplicate field `quality` at line 2"},
        BadCase{"DuplicateInsideInput", R"({"previousDefaultInput": {"uid": "a", "uid": "b"}})",
                "duplicate field `uid`"},
        BadCase{"InputWithoutName", R"({"previousDefaultInput": {"uid": "a"}})", "missing field `name`"},
        BadCase{"InputOfWrongType", R"({"previousDefaultInput": "Mic"})", "invalid type: string"},
        BadCase{"NotAnObject", "[1, 2]", "invalid type: array"},
        // The library gives no place of its own for a number out of range.
        BadCase{"NumberOverflow", "{\n  \"junk\": 1e400\n}",
                "number overflow parsing '1e400' at line 2, column 15"},
        // Nesting is bounded before anything is built, unknown keys included.
        BadCase{"DeepUnknownValue",
                "{\"setupCompleted\": false, \"junk\": " + std::string(100000, '[') +
                    std::string(100000, ']') + "}",
                "recursion limit exceeded at line 1, column 161"}),
    [](const auto& info) { return info.param.name; });

TEST(PrefsFile, AnErrorPointsAtTheBadMember) {
    // The JSON itself is well formed and only the value's type is wrong, so the place has to come
    // from the member and not from a syntax error.
    auto record = from_file_text("{\n  \"autoStartEngine\": true,\n  \"quality\": 3\n}");
    ASSERT_FALSE(record);
    EXPECT_NE(record.error().find("at line 3, column"), std::string::npos) << record.error();
}

TEST(PrefsState, HasTheWindowsKeysInOrder) {
    // The values are positional: open at login, its support, automatic start, hidden start, setup
    // completed, then the note. Reordering the struct's fields would shift them without a compile
    // error between the booleans.
    AppPrefsState state{true, true, false, true, false, "Not started automatically. No output."};
    EXPECT_EQ(to_json(state).dump(),
              R"({"openAtLogin":true,"openAtLoginSupported":true,"autoStartEngine":false,)"
              R"("startHidden":true,"setupCompleted":false,"note":"Not started automatically. No output."})");
    state.note.reset();
    EXPECT_TRUE(to_json(state)["note"].is_null());
}

TEST(PrefsPatchText, ReadsBooleansAndTreatsNullAsNoChange) {
    auto patch = patch_from_text(
        R"({"openAtLogin": false, "startHidden": null, "other": [1], "setupCompleted": true})");
    ASSERT_TRUE(patch) << patch.error();
    // An empty optional does not equal false, so this tells an explicit false from no change. The
    // two checks below test only whether a value is present.
    EXPECT_EQ(patch->open_at_login, false);
    EXPECT_FALSE(patch->start_hidden);
    EXPECT_FALSE(patch->auto_start_engine);
    EXPECT_EQ(patch->setup_completed, true);
}

TEST(PrefsPatchText, RefusesRepeatedKeysAndOtherValues) {
    auto repeated = patch_from_text(R"({"openAtLogin": true, "openAtLogin": false})");
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().starts_with("duplicate field `openAtLogin`")) << repeated.error();
    auto text = patch_from_text(R"({"autoStartEngine": "true"})");
    ASSERT_FALSE(text);
    // The whole message is compared here, so a position added to it would fail the test; the
    // repeated key above is checked by its start alone.
    EXPECT_EQ(text.error(), "invalid type: string, expected a boolean");
    EXPECT_FALSE(patch_from_json(nlohmann::json::array()));
}
