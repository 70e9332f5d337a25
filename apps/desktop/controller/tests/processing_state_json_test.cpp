// Every status line, and the JSON the windows and the commands exchange.
#include "controller/status/processing_state_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using processing::ProcessingMode;
using processing::ProcessingPhase;

TEST(StatusLine, EveryModeAndPhase) {
    const std::vector<std::pair<ProcessingMode, const char*>> labels = {
        {ProcessingMode::Automatic, "Only during calls"},
        {ProcessingMode::AlwaysOn, "Always"},
        {ProcessingMode::Off, "Off"}};
    for (const auto& [mode, label] : labels) {
        const std::string l = label;
        // The Off phase drops the mode label, whatever the mode. On is the one phase whose wording
        // depends on the mode: AlwaysOn says "running", and the others say that calls cannot be
        // detected.
        const std::vector<std::pair<ProcessingPhase, std::string>> lines = {
            {ProcessingPhase::Off, "Off"},
            {ProcessingPhase::Sleeping, l + " \u00b7 waiting for a call"},
            {ProcessingPhase::Waking, l + " \u00b7 starting"},
            {ProcessingPhase::InCall, l + " \u00b7 in a call"},
            {ProcessingPhase::Ending, l + " \u00b7 call ended, stopping soon"},
            {ProcessingPhase::On, mode == ProcessingMode::AlwaysOn
                                      ? l + " \u00b7 running"
                                      : l + " \u00b7 on (cannot detect calls here)"},
            {ProcessingPhase::Problem, l + " \u00b7 not running"}};
        for (const auto& [phase, line] : lines) {
            // The mode and phase texts are printed on failure, since the loops would otherwise not
            // show which pair broke.
            EXPECT_EQ(processing::status_line(mode, phase), line)
                << processing::mode_text(mode) << " " << processing::phase_text(phase);
        }
    }
}

// An unknown reader and unset errors are written as null, not left out, so the set of keys stays
// the same. Automatic mode with an unknown reader and engine value 2 gives the phase "on".
TEST(ProcessingStateJson, WritesEveryKeyInOrderWithNullsForUnknownAndAbsent) {
    processing::ProcessingInfo info;
    info.mode = ProcessingMode::Automatic;
    info.last_on_mode = ProcessingMode::AlwaysOn;
    info.quality = processing::Quality::Max;
    info.reader_active = processing::ReaderActive::Unknown;
    info.detection_unavailable = true;
    info.shortcut = "Alt+Cmd+M";
    const auto state = processing::ProcessingState::make(info, 2);
    EXPECT_EQ(processing::to_json(state),
              R"({"mode":"automatic","lastOnMode":"alwaysOn","quality":"max","readerActive":null,)"
              R"("ending":false,"detection":"unavailable","shortcut":"Alt+Cmd+M","shortcutError":null,)"
              R"("problem":null,"phase":"on",)"
              "\"statusLine\":\"Only during calls \u00b7 on (cannot detect calls here)\","
              R"("on":true})");

    // Reuses the same info with the optional values filled in. Key order is already covered, so
    // this half parses the JSON and looks at single values.
    info.reader_active = processing::ReaderActive::Yes;
    info.detection_unavailable = false;
    info.ending = true;
    info.shortcut_error = "taken";
    info.problem = "failed";
    const auto json = nlohmann::json::parse(processing::to_json(processing::ProcessingState::make(info, 3)));
    EXPECT_EQ(json["readerActive"], true);
    EXPECT_EQ(json["ending"], true);
    EXPECT_EQ(json["detection"], "coreAudio");
    EXPECT_EQ(json["shortcutError"], "taken");
    EXPECT_EQ(json["problem"], "failed");
    // The problem, with engine value 3, wins over both the active reader and the ending flag.
    EXPECT_EQ(json["phase"], "problem");
}

struct ReadCase {
    const char* name;
    // JSON source that is parsed before the reader sees it, so a string case carries its own
    // quotes inside the raw literal.
    const char* json;
    std::string want;  // the text read back, or the error
};

class ModeReader : public testing::TestWithParam<ReadCase> {};
// A value that is read is turned back into text, so a good case checks the round trip and a bad
// one checks the exact error message.
TEST_P(ModeReader, TakesExactlyTheThreeTexts) {
    const auto read = processing::mode_from_json(nlohmann::json::parse(GetParam().json));
    EXPECT_EQ(read ? std::string(processing::mode_text(*read)) : read.error(), GetParam().want);
}
// Matching is case-sensitive: "alwayson" is refused, with the accepted texts listed. A value that
// is not a string gives a type error that names its kind and value instead.
INSTANTIATE_TEST_SUITE_P(
    Texts, ModeReader,
    testing::Values(ReadCase{"automatic", R"("automatic")", "automatic"},
                    ReadCase{"alwaysOn", R"("alwaysOn")", "alwaysOn"}, ReadCase{"off", R"("off")", "off"},
                    ReadCase{"lowerCase", R"("alwayson")",
                             "unknown variant `alwayson`, expected one of `automatic`, `alwaysOn`, `off`"},
                    ReadCase{"number", "1", "invalid type: integer `1`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

class QualityReader : public testing::TestWithParam<ReadCase> {};
TEST_P(QualityReader, TakesTheTextOrAOneKeyObject) {
    const auto read = processing::quality_from_json(nlohmann::json::parse(GetParam().json));
    EXPECT_EQ(read ? std::string(processing::quality_text(*read)) : read.error(), GetParam().want);
}
// In the object form the key is the quality and its value must be null, so {"max":null} reads as
// "max" while {"max":1} is a type error. A bare null is refused too, not treated as a default.
INSTANTIATE_TEST_SUITE_P(
    Texts, QualityReader,
    testing::Values(ReadCase{"eco", R"("eco")", "eco"}, ReadCase{"object", R"({"max":null})", "max"},
                    ReadCase{"unknown", R"("ultra")", "unknown variant `ultra`, expected `eco` or `max`"},
                    ReadCase{"objectWithValue", R"({"max":1})", "invalid type: map, expected string or map"},
                    ReadCase{"null", "null", "invalid type: null, expected string or map"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
